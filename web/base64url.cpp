/*
 * Converts between bytes and base64url text by shifting bits: b64u cuts groups of three bytes into
 * four characters, and unb64u gathers six bits per character and emits a byte once it has eight.
 */
#include "web/base64url.h"

namespace js {

namespace {
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c == '+') c = '-';
  if (c == '/') c = '_';
  size_t at = alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}
}  // namespace

std::string b64u(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t at = 0; at < bytes.size(); at += 3) {
    size_t left = bytes.size() - at;
    unsigned group = static_cast<unsigned char>(bytes[at]) << 16;
    if (left > 1) group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[at + 2]);
    text += alphabet[group >> 18 & 63];
    text += alphabet[group >> 12 & 63];
    // A short last group gives fewer characters: one byte makes two, two bytes make three.
    if (left > 1) text += alphabet[group >> 6 & 63];
    if (left > 2) text += alphabet[group & 63];
  }
  return text;
}

std::string unb64u(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character alone cannot carry a byte.
  if (text.size() % 4 == 1) return {};
  std::string bytes;
  unsigned group = 0;
  int bits = 0;
  for (char c : text) {
    int value = sextet(c);
    if (value < 0) return {};
    group = (group << 6) | static_cast<unsigned>(value);
    bits += 6;
    // For "TQ", group is 19 * 64 + 16 = 1232 with 12 bits. Shifting by 4 gives 77, the letter M,
    // and the 4 bits left over are dropped.
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>(group >> bits & 0xff);
    }
  }
  return bytes;
}

}  // namespace js

#include "os/socket_owner.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <sstream>

#include "os/file.h"

namespace {
// Addresses compared as 16 bytes, IPv4 in its IPv4-mapped IPv6 form.
using Address = std::array<unsigned char, 16>;

Address mapped_v4(const unsigned char (&v4)[4]) {
  Address address{};
  address[10] = address[11] = 0xff;
  std::memcpy(address.data() + 12, v4, 4);
  return address;
}

std::optional<Address> parse_ip_text(const std::string& text) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return mapped_v4(v4);
  Address v6;
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

std::optional<uint32_t> hex_word(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

struct TableAddress {
  Address ip;
  uint16_t port;
};

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The kernel
// prints each 32-bit word of the address as the number its network-order
// bytes make on this machine, so the word's own bytes are the address.
std::optional<TableAddress> parse_table_address(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.size() - colon - 1 != 4) return std::nullopt;
  std::string_view ip = text.substr(0, colon);
  auto port = hex_word("0000" + std::string(text.substr(colon + 1)));
  if (!port || (ip.size() != 8 && ip.size() != 32)) return std::nullopt;
  unsigned char bytes[16];
  for (size_t word = 0; word * 8 < ip.size(); ++word) {
    auto value = hex_word(ip.substr(word * 8, 8));
    if (!value) return std::nullopt;
    std::memcpy(bytes + word * 4, &*value, 4);
  }
  TableAddress address{{}, static_cast<uint16_t>(*port)};
  if (ip.size() == 8) {
    unsigned char v4[4];
    std::memcpy(v4, bytes, 4);
    address.ip = mapped_v4(v4);
  } else {
    std::memcpy(address.ip.data(), bytes, 16);
  }
  return address;
}

// Rows: "sl local_address rem_address st queues timer retransmits uid ...".
std::optional<uint32_t> find_in_table(const std::string& table, const TableAddress& own, const TableAddress& far) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    auto local_address = parse_table_address(local);
    auto remote_address = parse_table_address(remote);
    if (!local_address || !remote_address) continue;
    if (local_address->ip != own.ip || local_address->port != own.port) continue;
    if (remote_address->ip != far.ip || remote_address->port != far.port) continue;
    if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos || uid.size() > 10) continue;
    uint64_t value = std::stoull(uid);
    if (value > UINT32_MAX) continue;
    return static_cast<uint32_t>(value);
  }
  return std::nullopt;
}
}  // namespace

std::optional<uint32_t> tcp_socket_owner(const TcpAddress& socket_address, const TcpAddress& far_address,
                                         const std::filesystem::path& proc_root) {
  auto own_ip = parse_ip_text(socket_address.ip);
  auto far_ip = parse_ip_text(far_address.ip);
  if (!own_ip || !far_ip) return std::nullopt;
  TableAddress own{*own_ip, socket_address.port}, far{*far_ip, far_address.port};
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    if (auto text = read_file(proc_root / table)) {
      if (auto uid = find_in_table(*text, own, far)) return uid;
    }
  }
  return std::nullopt;
}

/*
 * Quotes an argument for an Exec line and, the other way, reads the program back out of an entry
 * file. Writing applies the quoting rule first and the string rule over it. Reading therefore
 * undoes them in reverse: unescape_string on the whole value, then first_argument.
 */
#include "os/desktop_entry.h"

#include <sstream>

#include "os/file.h"

namespace {

// The string rule: \s \n \t \r \\ stand for one character; other pairs stay
// as they are (the quoting rule reads them next).
std::string unescape_string(const std::string& value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the very end has no partner and is kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    char next = value[++i];
    switch (next) {
      case 's':
        text += ' ';
        break;
      case 'n':
        text += '\n';
        break;
      case 't':
        text += '\t';
        break;
      case 'r':
        text += '\r';
        break;
      case '\\':
        text += '\\';
        break;
      default:
        text += '\\';
        text += next;
    }
  }
  return text;
}

// The first argument of an Exec value, quoted or not, with %% as %.
std::string first_argument(const std::string& command) {
  size_t at = command.find_first_not_of(' ');
  std::string argument;
  if (at == std::string::npos) return argument;
  bool quoted = command[at] == '"';
  // A quoted argument starts one past its opening quote (quoted adds 1) and ends at the next
  // unescaped quote; an unquoted one ends at a space and keeps its backslashes.
  for (size_t i = at + quoted; i < command.size(); ++i) {
    char c = command[i];
    if (quoted && c == '"') break;
    if (!quoted && c == ' ') break;
    if (quoted && c == '\\' && i + 1 < command.size()) c = command[++i];
    if (c == '%' && i + 1 < command.size() && command[i + 1] == '%') ++i;
    argument += c;
  }
  return argument;
}

}  // namespace

// Example: $5% becomes "\\$5%%". Read back, unescape_string leaves "\$5%%" and first_argument
// gives $5%. A backslash becomes four, which the two steps halve to two and then to one.
std::string desktop_exec_argument(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '\\') quoted += "\\\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

std::optional<std::filesystem::path> desktop_entry_program(const std::filesystem::path& entry) {
  auto text = read_regular_file(entry);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  bool in_entry = false;
  while (std::getline(lines, line)) {
    // Each group header switches this anew, so Exec lines of other groups are passed over.
    if (line.starts_with('[')) in_entry = line == "[Desktop Entry]";
    if (!in_entry || !line.starts_with("Exec=")) continue;
    std::string program = first_argument(unescape_string(line.substr(5)));
    if (program.empty()) return std::nullopt;
    return program;
  }
  return std::nullopt;
}

/*
 * Turns the setup command line into a ParsedSetup, or stops at the first error. Each argument is
 * split at its first '=' and only the key is lowercased, so a value keeps its case and any later
 * '='. Defaults and the checks on service and ports wait until the whole list is read, since they
 * depend on the final values. Unknown keys are skipped silently.
 */
#include "setup/options.h"

#include <re2/re2.h>

#include "base/util.h"
#include "os/system_paths.h"

namespace {

Result<fs::path> absolute_path(const std::string& value) {
  if (value.empty()) return fail("cannot make an empty path absolute");
  std::error_code error;
  fs::path path = fs::absolute(value, error);
  if (error) return fail(value + ": " + error.message());
  // Normalising works on the text alone, so the folder need not exist yet: /opt/a/../velmor
  // becomes /opt/velmor.
  return path.lexically_normal();
}

Result<std::string> invite_from_file(const std::string& value) {
  auto text = read_regular_file(value);
  // ENOENT stands in when errno is 0, so the message still gives a reason.
  if (!text) return fail(context_error(value, errno ? errno : ENOENT));
  static const RE2 pattern("GPU_RELAY_INVITE=(\\S+)");
  std::string code;
  if (RE2::PartialMatch(*text, pattern, &code)) return code;
  // Without the GPU_RELAY_INVITE= marker the whole trimmed file is the code.
  return std::string(trim_white(*text));
}

// The name becomes part of file names such as <service>.service, so separators, dots and spaces
// are refused.
bool good_service_name(const std::string& name) {
  if (name.size() < 3 || name.size() > 40) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

uint16_t parse_port_value(const std::string& text) {
  std::string digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty()) return 0;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    // The check after each digit keeps value at 65535 or less before the next multiplication, so a
    // long number cannot overflow: 65536 reaches 6553 * 10 + 6 and returns 0.
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return 0;
  }
  return value > 65535 ? 0 : static_cast<uint16_t>(value);
}

Result<ParsedSetup> parse_setup_arguments(const std::vector<std::string>& args) {
  ParsedSetup parsed;
  SetupOptions& options = parsed.options;
  std::string dir, data;
  for (const std::string& arg : args) {
    if (arg == "/preview") parsed.preview = true;
  }
  for (const std::string& arg : args) {
    size_t equals = arg.find('=');
    std::string key = ascii_lower(arg.substr(0, equals));
    std::string value = equals == std::string::npos ? "" : arg.substr(equals + 1);
    if (key == "/dir" || key == "/data" || key == "/root") {
      auto path = absolute_path(value);
      if (!path) return std::move(path).take_error();
      if (key == "/dir") options.dir = *path;
      else if (key == "/data") options.data = *path;
      else options.root = *path;
    } else if (key == "/name") {
      options.name = value;
    } else if (key == "/invite") {
      options.invite = value;
    } else if (key == "/invitefile") {
      auto code = invite_from_file(value);
      if (!code) return std::move(code).take_error();
      options.invite = *code;
    } else if (key == "/device") {
      options.device = value;
    } else if (key == "/blender") {
      options.blender = value;
    } else if (key == "/service") {
      options.service = value;
    } else if (key == "/relay") {
      while (!value.empty() && value.back() == '/') value.pop_back();
      options.relay = value;
    } else if (key == "/port") {
      // Unreadable text gives 0, the same as leaving the key out, so a port is then chosen
      // automatically.
      options.port = parse_port_value(value);
    } else if (key == "/dashport") {
      options.dashport = parse_port_value(value);
    } else if (key == "/silent") {
      options.silent = true;
    } else if (key == "/noopen") {
      options.noopen = true;
    } else if (key == "/nosleep") {
      options.nosleep = true;
    } else if (key == "/uninstall") {
      options.uninstall = true;
    } else if (key == "/purge") {
      options.purge = true;
    }
  }
  // Read only now because /root= may come after other keys; an explicit /dir= or /data= is not
  // moved under the root.
  SystemPaths paths = system_paths(options.root);
  if (options.dir.empty()) options.dir = paths.program_default;
  if (options.data.empty()) options.data = paths.data_default;
  if (!good_service_name(options.service)) return fail("bad service name");
  // The dashboard listens on the port after the API port; 65535 has none.
  if (options.port == 65535 && options.dashport == 0) {
    return fail("Port 65535 leaves no room for the dashboard port; choose a lower /port= or give /dashport=.");
  }
  return parsed;
}

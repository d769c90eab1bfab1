# Run in script mode by velmor_embed: writes OUTPUT with one byte array per file in FILES.
set(body "")
set(table "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "static const unsigned char file_${index}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(file_${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new
"// Generated at build time from scripts/ and assets/.\n#include \"base/embedded.h\"\n#include <map>\n#include <string>\n\nnamespace {\n${body}}\n
std::optional<std::string_view> embedded_file(std::string_view name) {
  static const std::map<std::string, std::string_view, std::less<>> files = {
${table}  };
  auto it = files.find(name);
  if (it == files.end()) return std::nullopt;
  return it->second;
}\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)

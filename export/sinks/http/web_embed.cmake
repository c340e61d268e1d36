# Writes OUTPUT, a C++ source holding the page's files (FILES, a ;-list of paths) as byte
# arrays, found by name through tx::builtin_web_file. Run by the build (cmake -P) whenever one
# of the files changes, so that the binary serves the page with nothing installed.
set(body "")
set(lookup "")
set(i 0)
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "// ${name}\nconstexpr unsigned char file${i}[${size} + 1] = {\n    ${bytes}0};\n")
  string(APPEND lookup "    if (name == \"${name}\") return {reinterpret_cast<const char *>(file${i}), ${size}};\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUTPUT}" "// Made by export/sinks/http/web_embed.cmake from export/sinks/http/web/: do not edit.\n"
     "#include <string_view>\n\nnamespace tx {\n\nnamespace {\n\n${body}\n}  // namespace\n\n"
     "std::string_view builtin_web_file(std::string_view name) {\n${lookup}    return {};\n}\n\n"
     "}  // namespace tx\n")

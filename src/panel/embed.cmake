# Turns the release screen's files into byte arrays in one C++ source, so
# the program serves them from memory and never reads them at run time.
#   cmake -DDIR=<folder> -DNAMES=<a,b,...> -DOUT=<file.cpp> -P embed.cmake
# The output is rewritten only when its text changes.
string(REPLACE "," ";" names "${NAMES}")
set(body "")
set(table "")
set(i 0)
foreach(name IN LISTS names)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # 16 bytes to a line keeps the file readable in a diff viewer.
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  # A trailing zero keeps the array non-empty for an empty file.
  string(APPEND body "const unsigned char kFile${i}[] = {\n    ${bytes}0x00};\n\n")
  string(APPEND table "    {\"${name}\", reinterpret_cast<const char*>(kFile${i}), ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Generated from src/panel by embed.cmake at build time. Do not edit.
#include \"panel/embedded.h\"

namespace tp::panel {
namespace {

${body}}  // namespace

const EmbeddedFile kEmbeddedFiles[] = {
${table}};
const size_t kEmbeddedFileCount = ${i};

}  // namespace tp::panel
")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

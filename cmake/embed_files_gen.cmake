# Writes the C++ source of the console's built-in file tree.
#
#   cmake -DLIST=<list file> -DOUT=<source to write> -P embed_files_gen.cmake
#
# The list file holds one "<tree path>|<file on disk>" pair per line. Every
# file becomes one string literal of \x escapes (32 bytes a line); the table
# at the end names them. String literals keep the compiler fast even for the
# largest noVNC modules, where one initializer element per byte would not.

file(STRINGS "${LIST}" entries)

set(body "")
set(table "")
set(index 0)
string(REPEAT "[0-9a-f]" 64 line_of_hex)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} tree_path)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${entry}" ${from} -1 disk_path)

  file(READ "${disk_path}" hex HEX)
  file(SIZE "${disk_path}" size)
  # Break into lines of 32 bytes first, then escape every byte; each escape
  # is followed by another backslash or a quote, so none runs into the next.
  string(REGEX REPLACE "(${line_of_hex})" "\\1\"\n\"" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")

  string(APPEND body "// ${tree_path}\nconstexpr char f${index}[] =\n\"${hex}\";\n\n")
  string(APPEND table "    {\"${tree_path}\", {f${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  # An empty array is not valid C++; keep one harmless entry out of reach.
  set(table "    {\"\", {}},\n")
  set(count 0)
else()
  set(count ${index})
endif()

set(source "// Generated at build time by cmake/embed_files_gen.cmake; do not edit.
#include \"console/ui_files.hpp\"

namespace velmio {
namespace {

${body}constexpr EmbeddedFile table[] = {
${table}};

}  // namespace

constinit const EmbeddedTree files_ui(table, ${count});

}  // namespace velmio
")

file(WRITE "${OUT}.tmp" "${source}")
file(RENAME "${OUT}.tmp" "${OUT}")

# Writes a C++ source holding every file under ROOT as bytes, named by its path below ROOT:
# cmake -DROOT=<dir> -DOUT=<file.cpp> [-DNAMESPACE=<ns>] -P embed_files.cmake
if(NOT NAMESPACE)
  set(NAMESPACE halyx::api::embedded)
endif()
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*)
# Hidden files and editor backups are not part of the web client.
list(FILTER files EXCLUDE REGEX "(^|/)\\.|~$")
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(name IN LISTS files)
  file(READ ${ROOT}/${name} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps an empty file's array legal; the size leaves it out.
  string(APPEND body "static const unsigned char f${i}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(f${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
get_filename_component(root_name ${ROOT} NAME)
set(content "// Generated from ${root_name}/ at build time; do not edit.
#include <cstddef>
#include <string_view>

namespace ${NAMESPACE} {
struct File {
  std::string_view name;
  std::string_view bytes;
};
${body}
extern const File kFiles[];
extern const size_t kFileCount;
const File kFiles[] = {
${table}    {\"\", {}},
};
const size_t kFileCount = ${i};
}  // namespace ${NAMESPACE}
")
# Rewritten only when it changes, so an unchanged tree rebuilds nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")

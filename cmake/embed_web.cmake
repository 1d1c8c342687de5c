# Turns the web app's files (server/web/) into a C++ source of byte arrays
# with their paths, content types and ETags, so the service carries its
# app inside the binary. Run as: cmake -DSRC=<server/web> -DOUT=<file.cc> -P
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*)
list(SORT files)
set(arrays "")
set(table "")
set(i 0)
foreach(rel ${files})
  if(rel MATCHES "(^|/)\\." OR rel MATCHES "\\.(cc|h|md)$")
    continue()
  endif()
  get_filename_component(ext ${rel} LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".webmanifest")
    set(type "application/manifest+json")
  else()
    message(FATAL_ERROR "embed_web: no content type for ${rel}")
  endif()
  if(rel STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${rel}")
  endif()
  file(READ ${SRC}/${rel} hex HEX)
  file(SHA256 ${SRC}/${rel} sum)
  string(SUBSTRING ${sum} 0 20 etag)
  file(SIZE ${SRC}/${rel} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${i}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${path}\", \"${type}\", \"\\\"${etag}\\\"\", {reinterpret_cast<const char*>(kFile${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Generated from server/web/ by cmake/embed_web.cmake; do not edit.
#include \"server/web/assets.h\"

namespace qp::web {
namespace {
${arrays}
const WebAsset kAssets[] = {
${table}};
}  // namespace

std::span<const WebAsset> webAssets() { return kAssets; }

}  // namespace qp::web
")
# Rewrite only on change, so that an unchanged app does not relink.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")

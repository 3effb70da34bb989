# Writes OUTPUT, a C++ file that holds the page files as byte arrays and the
# table find_asset() looks them up in. Run at build time by CMake -P.
set(entries "")
set(arrays "")
set(i 0)
string(REPLACE "," ";" files "${FILES}")
foreach(file ${files})
  # index.html is the page itself; every other file keeps its name.
  if(file STREQUAL "index.html")
    set(url "/")
  else()
    set(url "/${file}")
  endif()
  if(file MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(file MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(file MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "no content type known for ${file}")
  endif()
  file(READ "${SOURCE_DIR}/page/${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kAsset${i}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${url}\", \"${type}\", {reinterpret_cast<const char*>(kAsset${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from src/track/web/page by embed_assets.cmake.
#include \"track/web/assets.h\"

#include <array>

namespace tervald::track::web {
namespace {
${arrays}
const std::array<Asset, ${i}> kAssets = {{
${entries}}};
}  // namespace

const Asset* find_asset(std::string_view path) {
  for (const Asset& a : kAssets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace tervald::track::web
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)

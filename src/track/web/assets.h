// The page's own files, built into the program so that it serves them from
// any folder it runs in.
#pragma once

#include <string_view>

namespace tervald::track::web {

struct Asset {
  std::string_view path;  // as requested: "/", "/app.js"
  std::string_view type;  // Content-Type
  std::string_view body;
};

// The asset served at `path`; null for any other path.
const Asset* find_asset(std::string_view path);

}  // namespace tervald::track::web

// A look over configuration text before the TOML reader parses it: keys too
// deep for the reader's recursion, and the lines that hold the password.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervald {

// Dotted keys and table headers with more parts than this are refused; the
// reader recurses once per part and overflows its stack on tens of thousands.
inline constexpr std::size_t kMaxKeyParts = 64;

struct ConfigScan {
  // Where (line and column from 1) the first key with more than kMaxKeyParts
  // parts begins, if there is one.
  struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
  };
  std::optional<Position> deep_key;

  // Per line (index 0 is line 1): npos when the line holds nothing secret,
  // otherwise the byte offset from which the line is shown as "***". A line
  // inside a multi-line password string is masked from offset 0.
  std::vector<std::size_t> secret_from;

  // Whether `line` (from 1) holds any part of the password.
  bool is_secret(std::size_t line) const;
  // `line` (from 1) shown with any secret replaced by "***".
  std::string masked(std::size_t line, std::string_view content) const;
};

// Scans TOML text without building anything from it: strings and comments
// are skipped as the reader would, any key whose last part is `password`
// marks its value's lines as secret (whatever table it sits in, and even
// when the line is malformed), and chains of dotted parts are counted.
ConfigScan scan_config_text(std::string_view text);

}  // namespace tervald

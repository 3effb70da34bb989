// UTF-8 as this system reads it: strict decoding, validation and length.
#pragma once

#include <cstddef>
#include <string_view>

namespace tervald {

// One UTF-8 sequence of a text.
struct Utf8Step {
  char32_t code_point = 0;  // meaningful only when `valid`
  std::size_t length = 1;   // bytes taken; an ill-formed part takes at least 1
  bool valid = false;
};

// Decodes strictly (no overlong forms, surrogates or code points past
// U+10FFFF) the sequence at `pos` < text.size(). An ill-formed sequence takes
// its longest prefix that could have begun a valid one, as Unicode advises.
Utf8Step decode_utf8(std::string_view text, std::size_t pos);

// True when all of `text` decodes strictly.
bool valid_utf8(std::string_view text);

// Code points in `text`, as the database counts characters: every byte that
// does not continue a sequence.
std::size_t utf8_length(std::string_view text);

}  // namespace tervald

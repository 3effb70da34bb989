/*
 * Decodes UTF-8 a sequence at a time: the lead byte sets the length and the range of the second
 * byte, validation steps through a text by the lengths the decoder reports, and counting looks at
 * single bytes, so it needs no valid input.
 */
#include "base/utf8.h"

namespace tervald {

Utf8Step decode_utf8(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(pos);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t extra = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;  // bounds of the second byte
  char32_t cp = 0;
  // C0 and C1 could only begin overlong forms, so they end in the invalid branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    if (pos + k >= text.size()) return {0, k, false};
    const unsigned char b = at(pos + k);
    // On failure k is the number of bytes accepted so far: E2 82 41 takes 2, and decoding can
    // resume at 41.
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {0, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, extra + 1, true};
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace tervald

/*
 * Walks UTF-8 text one decoded step at a time and rewrites what its destination cannot take:
 * xml_text substitutes a replacement character, visible_text writes escapes. The loops advance by
 * the step's length even for ill-formed input, so they need decode_utf8 to return at least 1 there
 * too. text_columns and aligned_table come after visible_text: they count code points and expect
 * escaping to be done already.
 */
#include "track/stored_text.h"

#include <algorithm>

#include <fmt/format.h>

namespace tervald::track {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Characters a terminal acts on or that reorder or break the line around
// them: C0, DEL, C1, the Arabic letter mark, LRM/RLM, the line and paragraph
// separators, the bidirectional embeddings, overrides and isolates.
bool acts_on_terminal(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i);
    if (step.valid && is_xml_char(step.code_point)) {
      out.append(text.substr(i, step.length));
    } else {
      out += kReplacement;
    }
    i += step.length;
  }
  return out;
}

std::string visible_text(std::string_view text) {
  // The empty test comes first because front() and back() need at least one character.
  const bool quoted = text.empty() || text.front() == ' ' || text.back() == ' ';
  std::string out;
  out.reserve(text.size() + 2);
  if (quoted) out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i);
    const char32_t c = step.code_point;
    if (!step.valid) {
      // One escape per byte of the ill-formed part. The cast to unsigned char keeps a byte such as
      // 0xFF at ff instead of a negative number.
      for (std::size_t k = 0; k < step.length; ++k) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
      }
    } else if (c == '\\' || (quoted && c == '"')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (acts_on_terminal(c)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(i, step.length));
    }
    i += step.length;
  }
  if (quoted) out += '"';
  return out;
}

std::size_t text_columns(std::string_view visible) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < visible.size(); i += decode_utf8(visible, i).length) ++n;
  return n;
}

std::string aligned_table(const std::vector<std::vector<std::string>>& rows,
                          const std::vector<bool>& right) {
  // `right` sets the number of columns: further cells of a row are dropped, and a shorter row just
  // ends early.
  std::vector<std::size_t> width(right.size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size() && i < width.size(); ++i) {
      width[i] = std::max(width[i], text_columns(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size() && i < width.size(); ++i) {
      if (i > 0) line += "  ";
      // Cannot go below zero, since the first pass made the width at least this cell's count.
      const std::string pad(width[i] - text_columns(row[i]), ' ');
      line += right[i] ? pad + row[i] : row[i] + pad;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
  return out;
}

}  // namespace tervald::track

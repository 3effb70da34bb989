// Text read from the database, made fit for where it goes. A plane's name is
// whatever a configuration file held, so it may carry any character: XML
// refuses some, a terminal acts on others.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace tervald::track {

// `text` with every character outside XML 1.0's Char production (the
// controls other than TAB, LF and CR; surrogates; U+FFFE and U+FFFF) and
// every ill-formed UTF-8 part replaced by U+FFFD.
std::string xml_text(std::string_view text);

// `text` as a person should see it on a terminal or in a picture, with
// nothing a terminal acts on: C0 and C1 controls, DEL, the bidirectional
// and line-separator formatting characters as \t, \n, \r, \xHH or \uHHHH;
// ill-formed bytes as \xHH; a backslash doubled. A name that is empty or
// begins or ends with a space is shown in double quotes, so "D-MIX " and
// "D-MIX" look different.
std::string visible_text(std::string_view text);

// Columns that visible_text's output takes: one per code point.
std::size_t text_columns(std::string_view visible);

// Cells of visible text laid out as a table for a terminal: columns two
// spaces apart, each as wide as its widest cell, right-aligned where
// `right` says so; no trailing spaces; one line per row.
std::string aligned_table(const std::vector<std::vector<std::string>>& rows,
                          const std::vector<bool>& right);

}  // namespace tervald::track

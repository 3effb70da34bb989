/*
 * Checks one validity rule and one character count over the same texts. Malformed input must be
 * refused but still gets a length.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace tervald {
namespace {

TEST(Utf8, OneStrictRuleForValidityAndOneCountOfCharacters) {
  struct Case {
    const char* name;
    std::string_view text;
    bool valid;
    std::size_t length;  // code points, as the database counts them
  };
  // The mixed text has 16 bytes but 10 code points. In the malformed rows the lengths match a
  // count of the bytes outside 80 to BF: "ok" plus a cut-off lead is 3.
  const Case cases[] = {
      {"empty", "", true, 0},
      {"ascii", "D-EABC", true, 6},
      {"two, three and four bytes", "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x9B\xA9", true, 10},
      {"overlong slash", "\xC0\xAF", false, 1},
      {"overlong three bytes", "\xE0\x80\xAF", false, 1},
      {"surrogate", "\xED\xA0\x80", false, 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, 1},
      {"lead F5", "\xF5\x80\x80\x80", false, 1},
      {"cut short at the end", "ok\xE2\x82", false, 3},
      {"lone continuation", "a\x80", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_utf8(c.text), c.valid);
    EXPECT_EQ(utf8_length(c.text), c.length);
  }
}

}  // namespace
}  // namespace tervald

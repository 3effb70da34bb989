/*
 * Checks the conversion between microseconds since 1970 and calendar fields in both directions,
 * and the rule for which dates exist. One table drives both conversions, so a row fails if either
 * of them is off.
 */
#include "base/civil_time.h"

#include <gtest/gtest.h>

namespace tervald {
namespace {

bool same(const CivilTime& a, const CivilTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.micros == b.micros;
}

TEST(CivilTime, InstantsAndCivilTimesBothWays) {
  struct Case {
    const char* name;
    std::int64_t micros;
    CivilTime civil;
  };
  // Instants before 1970 must round down, not towards zero: -1 is the last microsecond of 1969.
  // For 1900, 1 March lies 59 days after 1 January (31 + 28), which gives -2,203,891,200 s; a 29
  // February would shift it by a day.
  const Case cases[] = {
      {"epoch", 0, {1970, 1, 1, 0, 0, 0, 0}},
      {"just before the epoch", -1, {1969, 12, 31, 23, 59, 59, 999'999}},
      {"leap day", 1'709'208'000'500'000, {2024, 2, 29, 12, 0, 0, 500'000}},
      {"end of 1999", 946'684'799'000'000, {1999, 12, 31, 23, 59, 59, 0}},
      {"1900 is no leap year", -2'203'891'200'000'000, {1900, 3, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same(civil_from_micros(c.micros), c.civil));
    EXPECT_EQ(micros_from_civil(c.civil), c.micros);
  }
  // Kept out of the table because it works one way only: both sides are the same instant, and that
  // instant converts back to 00:00:00.
  EXPECT_EQ(micros_from_civil({2016, 12, 31, 23, 59, 60, 0}),
            micros_from_civil({2017, 1, 1, 0, 0, 0, 0}))
      << "a leap second counts as the next minute's first";
}

TEST(CivilTime, ValidDates) {
  struct Case {
    int year, month, day;
    bool valid;
  };
  // A century is a leap year only when 400 divides it, so 2000 has a 29 February and 1900 has
  // none.
  const Case cases[] = {{2024, 2, 29, true},  {2023, 2, 29, false}, {1900, 2, 29, false},
                        {2000, 2, 29, true},  {2026, 4, 31, false}, {2026, 13, 1, false},
                        {2026, 0, 1, false},  {2026, 1, 0, false},  {2026, 12, 31, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(is_valid_date(c.year, c.month, c.day), c.valid);
  }
}

}  // namespace
}  // namespace tervald

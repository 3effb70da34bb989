#include "db/db_address.h"

#include <gtest/gtest.h>

namespace tervald::db {
namespace {

// No escaping takes place: "%41" stays as it is, and of the two "@" before the host, the first
// ends the password and the second is the separator. Someone writing an address for parse_address
// has to encode reserved characters first.
TEST(DbAddress, BuildWritesValuesAsTheyStand) {
  EXPECT_EQ(build_address(DatabaseConfig{}), "mysql://Lumivane:@127.0.0.1:3306/Wexaloft");

  DatabaseConfig c;
  c.host = "db.example";
  c.port = 13306;
  c.user = "u%41";
  c.password = "p/w?#@";
  c.database = "d b";
  EXPECT_EQ(build_address(c), "mysql://u%41:p/w?#@@db.example:13306/d b");
}

TEST(DbAddress, ParseReadsUrlPartsAndPercentDecodes) {
  struct Case {
    const char* name;
    const char* address;
    DbAddress expected;
  };
  // Splitting comes before decoding, so the encoded colon in "us%3Aer:pw" stays in the user name.
  // Decoding is a single pass: in "100%2541" the "%25" becomes "%" and the "41" after it is left
  // alone, giving "100%41"; a second pass would turn that into "100A".
  const Case cases[] = {
      {"defaults, empty password",
       "mysql://Lumivane:@127.0.0.1:3306/Wexaloft",
       {"Lumivane", "", "127.0.0.1", 3306, "Wexaloft"}},
      {"reserved characters percent-encoded",
       "mysql://u:a%2Fb%3Fc%23d@h:1/db",
       {"u", "a/b?c#d", "h", 1, "db"}},
      {"encoded percent stays a percent",
       "mysql://u:100%2541@h:2/db",
       {"u", "100%41", "h", 2, "db"}},
      {"lower-case hex digits", "mysql://u:%2f%3a@h:3/db", {"u", "/:", "h", 3, "db"}},
      {"percent without two hex digits is kept",
       "mysql://u:5%zz%4@h:4/db",
       {"u", "5%zz%4", "h", 4, "db"}},
      {"user and database decoded too",
       "mysql://us%3Aer:pw@h:5/my%20db",
       {"us:er", "pw", "h", 5, "my db"}},
      {"plain @ in password: user info up to the last @",
       "mysql://u:p@ss@h:6/db",
       {"u", "p@ss", "h", 6, "db"}},
      {"colons after the first belong to the password",
       "mysql://u:a:b@h:7/db",
       {"u", "a:b", "h", 7, "db"}},
      {"no user information", "mysql://h:8/db", {"", "", "h", 8, "db"}},
      {"port absent means 3306", "mysql://u:p@h/db", {"u", "p", "h", 3306, "db"}},
      {"empty port means 3306", "mysql://u:p@h:/db", {"u", "p", "h", 3306, "db"}},
      {"IPv6 literal in brackets", "mysql://u:p@[::1]:9/db", {"u", "p", "::1", 9, "db"}},
      {"no database", "mysql://u:p@h:10", {"u", "p", "h", 10, ""}},
      {"scheme is case-insensitive", "MySQL://u:p@h:11/db", {"u", "p", "h", 11, "db"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DbAddress> got = parse_address(c.address);
    // Stops the test at the first address that fails to parse, because the checks below
    // dereference the result.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->user, c.expected.user);
    EXPECT_EQ(got->password, c.expected.password);
    EXPECT_EQ(got->host, c.expected.host);
    EXPECT_EQ(got->port, c.expected.port);
    EXPECT_EQ(got->database, c.expected.database);
  }
}

// A plain "/", "?" or "#" in the password ends the authority early; the error
// must not show any piece of the address, which now holds password fragments.
TEST(DbAddress, ParseRejectsMalformedAddressesWithoutQuotingThem) {
  struct Case {
    const char* name;
    const char* address;
    const char* secret;  // a piece of the address that must not appear
  };
  // In the first three cases the authority ends inside the password, leaving "u:Sec", so "Sec"
  // stands where a port belongs and is the piece an error message would most easily quote. 65536
  // is one more than a 16-bit port can hold.
  const Case cases[] = {
      {"plain slash in password", "mysql://u:Sec/Ret9@h:3306/db", "Sec"},
      {"plain question mark in password", "mysql://u:Sec?Ret9@h:3306/db", "Sec"},
      {"plain hash in password", "mysql://u:Sec#Ret9@h:3306/db", "Sec"},
      {"port not a number", "mysql://u:Secret9@h:33a6/db", "Secret9"},
      {"port out of range", "mysql://u:Secret9@h:65536/db", "Secret9"},
      {"empty host", "mysql://u:Secret9@:3306/db", "Secret9"},
      {"unclosed IPv6 bracket", "mysql://u:Secret9@[::1:3306/db", "Secret9"},
      {"query in database", "mysql://u:Secret9@h:3306/db?ssl=1", "Secret9"},
      {"other scheme", "postgres://u:Secret9@h:3306/db", "Secret9"},
      {"no scheme", "u:Secret9@h:3306/db", "Secret9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DbAddress> got = parse_address(c.address);
    ASSERT_FALSE(got.has_value());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(got.error().message().rfind("malformed database address: ", 0), 0u)
        << got.error().message();
    // Searches the full report rather than just the message, so a cause attached to the error
    // cannot leak the password either.
    EXPECT_EQ(got.error().report().find(c.secret), std::string::npos) << got.error().report();
  }
}

}  // namespace
}  // namespace tervald::db

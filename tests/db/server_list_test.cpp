/*
 * Checks how database server entries written as text become host and port pairs, and how such a
 * pair is turned back into a label. The same parsing is then exercised through a whole
 * configuration, whose resulting servers are each carried through a connection address and back.
 */
#include "db/server_list.h"

#include <gtest/gtest.h>

#include "db/db_address.h"

namespace tervald::db {
namespace {

TEST(ServerList, EntriesWithAndWithoutPortsAndIpv6) {
  struct Case {
    const char* entry;
    DbServer expected;
    const char* label;
  };
  // A missing port becomes 3306. An unbracketed entry with several colons, such as "::1", is read
  // whole as an IPv6 host, and its label gains brackets to keep the port distinct.
  const Case cases[] = {
      {"db1", {"db1", 3306}, "db1:3306"},
      {"db2:3307", {"db2", 3307}, "db2:3307"},
      {"10.0.0.7:13306", {"10.0.0.7", 13306}, "10.0.0.7:13306"},
      {"[fd00::3]:3306", {"fd00::3", 3306}, "[fd00::3]:3306"},
      {"[fd00::3]", {"fd00::3", 3306}, "[fd00::3]:3306"},
      {"fd00::3", {"fd00::3", 3306}, "[fd00::3]:3306"},
      {"::1", {"::1", 3306}, "[::1]:3306"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Result<DbServer> server = parse_server(c.entry);
    ASSERT_TRUE(server) << server.error().report();
    EXPECT_EQ(*server, c.expected);
    EXPECT_EQ(server_label(*server), c.label);
  }
}

TEST(ServerList, BadEntriesAreRefusedNamingThem) {
  // 65536 is one past the largest 16-bit port, and "33o6" holds a letter, so a numeric prefix is
  // not enough.
  for (const char* entry : {"", ":3306", "db:", "db:0", "db:65536", "db:33o6", "[fd00::3",
                            "[]:3306", "[fd00::3]3306", "[fd00::3]:x", "user@db", "db/x"}) {
    SCOPED_TRACE(entry);
    Result<DbServer> server = parse_server(entry);
    ASSERT_FALSE(server);
    EXPECT_NE(server.error().message().find(std::string("\"") + entry + "\""), std::string::npos)
        << server.error().message();
  }
}

TEST(ServerList, HostsReplaceHostAndPortInOrder) {
  DatabaseConfig config;
  config.host = "[fd00::9]";
  config.port = 3310;
  Result<std::vector<DbServer>> single = configured_servers(config);
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, (std::vector<DbServer>{{"fd00::9", 3310}}));

  // The port 3310 set above is still in place, yet "db1" gets 3306: entries in hosts do not
  // inherit config.port.
  config.hosts = {"db1", "db2:3307", "[fd00::3]:3308"};
  Result<std::vector<DbServer>> servers = configured_servers(config);
  ASSERT_TRUE(servers);
  EXPECT_EQ(*servers,
            (std::vector<DbServer>{{"db1", 3306}, {"db2", 3307}, {"fd00::3", 3308}}));

  // Each server's connection address reads back as that server.
  config.password = "pw";
  for (const DbServer& server : *servers) {
    SCOPED_TRACE(server_label(server));
    Result<DbAddress> address = parse_address(build_address(config_for(config, server)));
    ASSERT_TRUE(address);
    EXPECT_EQ(address->host, server.host);
    EXPECT_EQ(address->port, server.port);
    EXPECT_EQ(address->password, "pw");
  }

  // One bad entry fails the whole list, although the three before it are valid.
  config.hosts.push_back("db4:x");
  EXPECT_FALSE(configured_servers(config));
}

}  // namespace
}  // namespace tervald::db

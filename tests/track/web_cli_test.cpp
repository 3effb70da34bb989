// The serve command line: where it listens, and what it refuses.
#include <gtest/gtest.h>

#include "track/web/serve_cli.h"

namespace tervald::track::web {
namespace {

// Each command line is only parsed; no server starts. A refused one must give status 2, no cli
// value and a message holding the expected words. An accepted one must give the host without
// brackets, the port, and whether that host is a loopback address.
TEST(ServeCli, ListenAddressAndLoopback) {
  struct Case {
    std::vector<std::string> args;  // after the program name
    int status;                     // 0: runs
    std::string host;
    std::uint16_t port;
    bool loopback;
    std::string error;  // part of the message when refused
  };
  // An IPv6 address needs its brackets: [::1]:9000 gives host ::1 and port 9000, while ::1:80 is
  // refused. Port 0 is accepted; 65536 is one above the 16-bit range.
  const Case cases[] = {
      {{"serve"}, 0, "127.0.0.1", 8080, true, ""},
      {{"-c", "/x.conf", "serve", "--listen", "127.0.0.2:0"}, 0, "127.0.0.2", 0, true, ""},
      {{"serve", "--listen=[::1]:9000"}, 0, "::1", 9000, true, ""},
      {{"serve", "--listen", "0.0.0.0:80"}, 0, "0.0.0.0", 80, false, ""},
      {{"serve", "--listen", "[fd00::1]:80"}, 0, "fd00::1", 80, false, ""},
      {{"serve", "--listen", "localhost:80"}, 2, "", 0, false, "not a numeric IPv4 address"},
      {{"serve", "--listen", "::1:80"}, 2, "", 0, false, "not a numeric IPv4 address"},
      {{"serve", "--listen", "127.0.0.1"}, 2, "", 0, false, "expected ADDRESS:PORT"},
      {{"serve", "--listen", "127.0.0.1:65536"}, 2, "", 0, false, "invalid port '65536'"},
      {{"serve", "--live-minutes", "0"}, 2, "", 0, false, "expected 1 to 1440"},
      {{"serve", "--gap", "x"}, 2, "", 0, false, "for '--gap <SECONDS>'"},
      {{"serve", "--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"},
       2,
       "",
       0,
       false,
       "cannot be used multiple times"},
      {{"serve", "--plane", "X"}, 2, "", 0, false, "unexpected argument '--plane'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"tervald-track"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Lines refused later must pass here too: recognising the command does not depend on valid
    // options.
    ASSERT_TRUE(is_serve_command(args));
    const ServeCliOutcome out = parse_serve_cli(args);
    EXPECT_EQ(out.status, c.status) << out.err;
    if (c.status != 0) {
      EXPECT_FALSE(out.cli);
      EXPECT_NE(out.err.find(c.error), std::string::npos) << out.err;
      // A refused line has no cli, so the checks below would read an empty value.
      continue;
    }
    ASSERT_TRUE(out.cli);
    EXPECT_EQ(out.cli->listen.host, c.host);
    EXPECT_EQ(out.cli->listen.port, c.port);
    EXPECT_EQ(out.cli->listen.loopback, c.loopback);
  }
  // Here serve is the value of -c and the command is flights, so the word alone must not select
  // serve.
  EXPECT_FALSE(is_serve_command({"tervald-track", "-c", "serve", "flights"}));
  EXPECT_FALSE(is_serve_command({"tervald-track", "status"}));
}

}  // namespace
}  // namespace tervald::track::web

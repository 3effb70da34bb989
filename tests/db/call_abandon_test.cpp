// A database call that waits on a server is cut short when another thread
// abandons the calls of its configuration, well before the client's own
// time-out would end it, and every later call fails at once as a lost
// connection (which the writer waits out) rather than a wrong configuration.
#include "db/call_abandon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/unique_fd.h"
#include "db/track_db.h"
#include "db_test_helpers.h"
#include "support/test_database.h"

namespace tervald::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Listens on an ephemeral port of 127.0.0.1 and never accepts: the kernel
// completes each connection, and nobody ever answers on it.
UniqueFd silent_listener(std::uint16_t& port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(listen(fd.get(), 16), 0);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

TEST(CallAbandonTest, CutsAWaitingCallShortAndRefusesLaterOnes) {
  test::ScratchDatabase scratch;
  std::uint16_t silent_port = 0;
  const UniqueFd silent = silent_listener(silent_port);

  struct Case {
    const char* name;
    bool silent_server;  // else a session holds TrackHistory locked
    std::chrono::seconds client_timeout;
  };
  const Case cases[] = {
      {"connection attempt to a server that never answers", true, 2s},
      {"insert waiting for a table lock", false, 8s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseConfig config = scratch.config();
    config.abandon = std::make_shared<CallAbandon>();
    std::optional<TrackDb> db;
    test::SqlClient locker(scratch.config());
    if (c.silent_server) {
      config.port = silent_port;
    } else {
      Result<TrackDb> connected = TrackDb::connect(config);
      ASSERT_TRUE(connected) << connected.error().report();
      db.emplace(std::move(*connected));
      ASSERT_TRUE(db->create_tables());
      ASSERT_TRUE(db->check_writes());
      locker.query("LOCK TABLES TrackHistory WRITE");
    }
    // The call that hangs, and whether it failed as a lost connection.
    const std::function<bool()> hanging_call = [&] {
      if (c.silent_server) {
        FailureKind failure = FailureKind::Fatal;
        return !TrackDb::connect(config, &failure) && failure == FailureKind::ConnectionLost;
      }
      return !db->insert_tracks(std::vector{test::ubx_fix()}) &&
             db->last_failure() == FailureKind::ConnectionLost;
    };

    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      config.abandon->abandon();
    });
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(hanging_call());
    const auto took = Clock::now() - start;
    stopper.join();
    EXPECT_LT(took, c.client_timeout);
    RecordProperty(
        c.silent_server ? "connect_ms" : "insert_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    // From now on nothing reaches a server, this one included.
    FailureKind failure = FailureKind::Fatal;
    DatabaseConfig healthy = scratch.config();
    healthy.abandon = config.abandon;
    EXPECT_FALSE(TrackDb::connect(healthy, &failure));
    EXPECT_EQ(failure, FailureKind::ConnectionLost);
    if (db) {
      EXPECT_FALSE(db->write_status("abandoned", "D-TEST"));
    }
    locker.query("UNLOCK TABLES");
  }
}

}  // namespace
}  // namespace tervald::db

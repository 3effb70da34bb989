// The database goes away in every way we know while a live receiver sends
// NAV-PVT at 10 Hz through a UART-sized buffer: every fix it sent must be
// in TrackHistory exactly once, in capture order, stamped within 50 ms of
// its sending, with the frame's own time as fix_time, and the recording
// must equal the stream. Each scenario is a test of its own, so that CTest
// runs them side by side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../daemon_run.h"
#include "base/unique_fd.h"
#include "gps/nav_pvt.h"
#include "gps/ubx.h"
#include "support/fake_receiver.h"
#include "support/tcp_proxy.h"
#include "support/test_database.h"
#include "support/wait.h"

namespace tervald::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kUartBytes = 4096;
constexpr std::int64_t kMaxStampLagUs = 50'000;
// A shared test machine under load may not run the daemon for a while; a
// few fixes (at most 1 %) may be stamped that late. Stamps taken at insert
// time instead would be seconds late for every fix of an outage.
constexpr std::int64_t kMaxLoadedLagUs = 500'000;

std::int64_t realtime_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void put_le(Bytes& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A NAV-PVT frame for fix number `n` at `t_us`: hMSL n metres, so that a row
// names the fix it came from.
Bytes nav_pvt_frame(std::size_t n, std::int64_t t_us) {
  const time_t seconds = static_cast<time_t>(t_us / 1'000'000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  Bytes p(92, 0);
  put_le(p, 4, static_cast<std::uint64_t>(tm.tm_year + 1900), 2);
  p[6] = static_cast<std::uint8_t>(tm.tm_mon + 1);
  p[7] = static_cast<std::uint8_t>(tm.tm_mday);
  p[8] = static_cast<std::uint8_t>(tm.tm_hour);
  p[9] = static_cast<std::uint8_t>(tm.tm_min);
  p[10] = static_cast<std::uint8_t>(tm.tm_sec);
  p[11] = gps::kNavPvtValidDate | gps::kNavPvtValidTime;
  put_le(p, 16, static_cast<std::uint64_t>((t_us % 1'000'000) * 1000), 4);
  p[20] = 3;     // 3D fix
  p[21] = 0x01;  // gnssFixOK
  p[23] = 12;
  put_le(p, 24, static_cast<std::uint32_t>(82500000 + static_cast<std::int32_t>(n)), 4);
  put_le(p, 28, static_cast<std::uint32_t>(475000000 + static_cast<std::int32_t>(n)), 4);
  put_le(p, 36, static_cast<std::uint32_t>(static_cast<std::int32_t>(n) * 1000), 4);
  return gps::build_frame(gps::kNavPvtClass, gps::kNavPvtId, p);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A private server, a fake receiver streaming live NAV-PVT, and runs of
// the daemon against them.
class Scenario : public ::testing::Test {
 protected:
  Scenario() : server_((dir_.path() / "db").string()) {}

  void SetUp() override {
    ASSERT_TRUE(server_.start());
    config_ = server_.env().config();
    receiver_.set_uart_buffer(kUartBytes);
  }

  std::string config_file(std::uint16_t port = 0) {
    db::DatabaseConfig db = config_;
    if (port != 0) db.port = port;
    ConfigOptions options;
    options.gpsdevice = receiver_.slave_path();
    return write_config(dir_, db, options);
  }

  std::unique_ptr<Process> start_daemon(const std::string& conf) {
    auto daemon = std::make_unique<Process>(
        daemon_argv({"-c", conf, "--nmea-only", "--record", record_}), daemon_env());
    // The last line before the capture loop.
    EXPECT_TRUE(daemon->wait_for_output("DEM tiles:", 20s)) << daemon->so_far();
    return daemon;
  }

  void start_stream() {
    receiver_.stream(100ms, [this] {
      std::lock_guard lock(mu_);
      const std::int64_t t = realtime_us();
      sent_us_.push_back(t);
      return nav_pvt_frame(sent_us_.size() - 1, t);
    });
  }

  // Stops the stream and gives the daemon time to read what is on the line.
  void stop_stream() {
    receiver_.stop_stream();
    std::this_thread::sleep_for(300ms);
  }

  std::size_t sent_count() {
    std::lock_guard lock(mu_);
    return sent_us_.size();
  }

  long stored() {
    // Quietly: the server may be away, the table not created yet.
    const auto rows = quiet_count();
    return rows ? *rows : -1;
  }

  std::optional<long> quiet_count() {
    MYSQL* m = mysql_init(nullptr);
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    std::optional<long> count;
    if (mysql_real_connect(m, config_.host.c_str(), config_.user.c_str(), config_.password.c_str(),
                           config_.database.c_str(), config_.port, nullptr, 0) != nullptr &&
        mysql_query(m, "SELECT COUNT(*) FROM TrackHistory") == 0) {
      if (MYSQL_RES* res = mysql_store_result(m)) {
        if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && row[0] != nullptr) {
          count = std::atol(row[0]);
        }
        mysql_free_result(res);
      }
    }
    mysql_close(m);
    return count;
  }

  std::string stop_daemon(std::unique_ptr<Process>& daemon) {
    daemon->signal(SIGINT);
    const auto r = daemon->wait(30s);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 0) << r->out;
    return r->out;
  }

  // After a SIGKILL at `killed_at`: a new run on `conf` streams for `run`
  // and stops, and every fix but those of the second before the kill is
  // stored once.
  void expect_only_the_last_second_lost(const std::string& conf, std::int64_t killed_at,
                                        std::chrono::seconds run) {
    auto daemon = start_daemon(conf);
    start_stream();
    std::this_thread::sleep_for(run);
    stop_stream();
    stop_daemon(daemon);
    std::vector<std::int64_t> sent;
    {
      std::lock_guard lock(mu_);
      sent = sent_us_;
    }
    expect_every_fix_stored([&](std::size_t n) {
      return sent[n] < killed_at && killed_at - sent[n] <= 1'000'000;
    });
  }

  // Every fix sent is stored once, in order, with its stamps; `may_miss`
  // lists fixes allowed to be absent (the last second before a SIGKILL).
  void expect_every_fix_stored(const std::function<bool(std::size_t)>& may_miss = {}) {
    EXPECT_EQ(receiver_.dropped_bytes(), 0u) << "the capture did not keep up with the line";
    std::vector<std::int64_t> sent;
    {
      std::lock_guard lock(mu_);
      sent = sent_us_;
    }
    ASSERT_FALSE(sent.empty());
    ASSERT_TRUE(wait_until([&] { return stored() >= static_cast<long>(sent.size()) || may_miss; }, 30s));
    SqlClient sql(config_);
    const SqlRows rows = sql.query(
        "SELECT ROUND(alt), TIMESTAMPDIFF(MICROSECOND, '1970-01-01', utctime), "
        "TIMESTAMPDIFF(MICROSECOND, '1970-01-01', fix_time) FROM TrackHistory ORDER BY id");
    std::size_t next = 0;
    std::size_t missed = 0;
    std::size_t late = 0;
    for (const SqlRow& row : rows) {
      const auto n = static_cast<std::size_t>(std::stol(*row[0]));
      SCOPED_TRACE(n);
      while (next < n && next < sent.size()) {
        EXPECT_TRUE(may_miss && may_miss(next)) << "fix " << next << " is missing";
        ++missed;
        ++next;
      }
      ASSERT_EQ(n, next) << "stored twice or out of order";
      ASSERT_LT(n, sent.size());
      const std::int64_t lag = std::llabs(std::stoll(*row[1]) - sent[n]);
      EXPECT_LE(lag, kMaxLoadedLagUs);
      if (lag > kMaxStampLagUs) ++late;
      EXPECT_EQ(row[2], std::to_string(sent[n]));
      ++next;
    }
    for (; next < sent.size(); ++next) {
      EXPECT_TRUE(may_miss && may_miss(next)) << "fix " << next << " is missing";
      ++missed;
    }
    EXPECT_LE(late * 100, sent.size()) << late << " of " << sent.size() << " fixes stamped late";
    const Bytes stream = receiver_.sent();
    EXPECT_TRUE(read_file(record_) == std::string(stream.begin(), stream.end()))
        << "the recording differs from the stream";
    RecordProperty("fixes", static_cast<int>(sent.size()));
    RecordProperty("missed", static_cast<int>(missed));
    RecordProperty("late", static_cast<int>(late));
  }

  TempDir dir_;
  PrivateDbServer server_;
  db::DatabaseConfig config_;
  FakeReceiver receiver_;
  std::string record_ = dir_.file("capture.raw");
  std::mutex mu_;
  std::vector<std::int64_t> sent_us_;
};

std::size_t count_lines(const std::string& out, const std::string& prefix) {
  return lines_starting(out, prefix).size();
}

TEST_F(Scenario, ServerStoppedForThirtySeconds) {
  auto daemon = start_daemon(config_file());
  start_stream();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(server_.stop());
  std::this_thread::sleep_for(30s);
  ASSERT_TRUE(server_.start());
  ASSERT_TRUE(wait_until([&] { return stored() >= static_cast<long>(sent_count()) - 2; }, 30s));
  stop_stream();
  const std::string out = stop_daemon(daemon);
  expect_every_fix_stored();
  EXPECT_EQ(count_lines(out, "database unavailable: "), 1u) << out;
  EXPECT_EQ(count_lines(out, "database available again after "), 1u) << out;
}

TEST_F(Scenario, TrackHistoryLockedForThirtySeconds) {
  auto daemon = start_daemon(config_file());
  start_stream();
  std::this_thread::sleep_for(3s);
  {
    SqlClient locker(config_);
    ASSERT_TRUE(locker.ok());
    locker.query("LOCK TABLES TrackHistory WRITE");
    std::this_thread::sleep_for(30s);
    locker.query("UNLOCK TABLES");
  }
  ASSERT_TRUE(wait_until([&] { return stored() >= static_cast<long>(sent_count()) - 2; }, 30s));
  stop_stream();
  const std::string out = stop_daemon(daemon);
  expect_every_fix_stored();
  EXPECT_EQ(count_lines(out, "database unavailable: "), 1u) << out;
}

// Ctrl-C while the server is away: what waits stays in the backlog file and
// the next run delivers it.
TEST_F(Scenario, SigintDuringAnOutageThenRestart) {
  const std::string conf = config_file();
  auto daemon = start_daemon(conf);
  start_stream();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(server_.stop());
  std::this_thread::sleep_for(5s);
  stop_stream();
  const std::string out = stop_daemon(daemon);
  EXPECT_EQ(count_lines(out, "database unavailable: "), 1u) << out;
  const std::vector<std::string> shutdown = lines_starting(out, "tervald-ng shutting down (");
  ASSERT_EQ(shutdown.size(), 1u) << out;
  ASSERT_EQ(shutdown.front().substr(31),
            fmt::format("tervald-ng shutting down ({} fixes recorded)", sent_count()));

  ASSERT_TRUE(server_.start());
  daemon = start_daemon(conf);
  EXPECT_NE(daemon->out_so_far().find("fixes from an earlier run: delivering them first"),
            std::string::npos)
      << daemon->so_far();
  start_stream();
  std::this_thread::sleep_for(3s);
  stop_stream();
  ASSERT_TRUE(wait_until([&] { return stored() >= static_cast<long>(sent_count()); }, 30s));
  stop_daemon(daemon);
  expect_every_fix_stored();
}

// SIGKILL while the server is away: only the fixes of the last second may
// be lost; the rest is delivered by the next run.
TEST_F(Scenario, SigkillDuringAnOutageThenRestart) {
  const std::string conf = config_file();
  auto daemon = start_daemon(conf);
  start_stream();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(server_.stop());
  std::this_thread::sleep_for(5s);
  stop_stream();
  const std::int64_t killed_at = realtime_us();
  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->wait(10s));

  ASSERT_TRUE(server_.start());
  expect_only_the_last_second_lost(conf, killed_at, 3s);
}

// SIGKILL on a healthy server, with fixes sharing commits (the default
// flush_ms): only the fixes of the last second may be lost.
TEST_F(Scenario, SigkillWhileFixesShareCommits) {
  const std::string conf = config_file();
  auto daemon = start_daemon(conf);
  start_stream();
  std::this_thread::sleep_for(4s);
  stop_stream();
  const std::int64_t killed_at = realtime_us();
  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->wait(10s));

  expect_only_the_last_second_lost(conf, killed_at, 2s);
}

// The server commits, the acknowledgement never arrives: the writer sends
// the batch again on a new connection and the key skips what is stored.
TEST_F(Scenario, LostCommitAcknowledgementStoresNoDuplicate) {
  TcpProxy proxy(config_.port);
  auto daemon = start_daemon(config_file(proxy.port()));
  start_stream();
  std::this_thread::sleep_for(3s);
  proxy.swallow_replies_on_open_connections();
  EXPECT_TRUE(daemon->wait_for_output("database unavailable: ", 20s)) << daemon->so_far();
  std::this_thread::sleep_for(3s);
  stop_stream();
  ASSERT_TRUE(wait_until([&] { return stored() >= static_cast<long>(sent_count()); }, 30s));
  const std::string out = stop_daemon(daemon);
  EXPECT_GT(proxy.swallowed_bytes(), 0u);
  EXPECT_EQ(count_lines(out, "database unavailable: "), 1u) << out;
  // The batch whose acknowledgement was lost went again, and was skipped;
  // unless the reply lost was the Status row's (one statement in eleven).
  const bool insert_lost =
      out.find("were stored already (sent again after a failure)") != std::string::npos;
  const bool status_lost = out.find("database unavailable: failed to update status") != std::string::npos;
  EXPECT_TRUE(insert_lost || status_lost) << out;
  expect_every_fix_stored();
}

// No server at start-up: the daemon captures into the backlog and stores
// every fix from the first once the server is there.
TEST_F(Scenario, ServerDownAtStartUpFor20Seconds) {
  ASSERT_TRUE(server_.stop());
  auto daemon = start_daemon(config_file());
  EXPECT_NE(daemon->out_so_far().find("ERROR database unavailable: failed to connect to MariaDB"),
            std::string::npos)
      << daemon->so_far();
  start_stream();
  std::this_thread::sleep_for(20s);
  ASSERT_TRUE(server_.start());
  ASSERT_TRUE(wait_until([&] { return stored() >= static_cast<long>(sent_count()) - 2; }, 30s));
  stop_stream();
  const std::string out = stop_daemon(daemon);
  expect_every_fix_stored();
  EXPECT_EQ(count_lines(out, "database unavailable: "), 1u) << out;
}

// --- Ctrl-C while the server hangs ---
// Whatever the server does, the daemon ends with status 0 within 3.5 s of
// SIGINT (the writer's 3 s grace and the abandon of what still waits on the
// server), keeps what it did not deliver in the backlog, and the next run
// stores every fix exactly once.

constexpr auto kStopBound = 3500ms;

// A TCP socket on 127.0.0.1:`port` (any when 0) that listens and never
// answers: the kernel completes every connection, nobody ever reads.
UniqueFd silent_listener(std::uint16_t port = 0) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int yes = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), 64) != 0) {
    ADD_FAILURE() << "cannot listen on port " << port << ": " << std::strerror(errno);
  }
  return fd;
}

std::uint16_t port_of(const UniqueFd& fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

struct Stopped {
  int status = -1;
  std::chrono::milliseconds took{};
  std::string out;
};

// SIGINT, and how long the daemon took to end after it.
Stopped interrupt(Process& daemon) {
  const auto at = std::chrono::steady_clock::now();
  daemon.signal(SIGINT);
  const auto r = daemon.wait(30s);
  Stopped stopped;
  stopped.took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at);
  if (r) {
    stopped.status = r->status;
    stopped.out = r->out;
  }
  return stopped;
}

void expect_prompt_stop(const Stopped& stopped) {
  EXPECT_EQ(stopped.status, 0) << stopped.out;
  EXPECT_LT(stopped.took, kStopBound) << stopped.out;
  ::testing::Test::RecordProperty("stop_ms", static_cast<int>(stopped.took.count()));
}

// SIGSTOP to a process for the life of the owner.
class Frozen {
 public:
  explicit Frozen(pid_t pid) : pid_(pid) { EXPECT_EQ(kill(pid_, SIGSTOP), 0); }
  ~Frozen() { kill(pid_, SIGCONT); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

 private:
  pid_t pid_;
};

TEST_F(Scenario, CtrlCWhileTheServerIsStoppedMidStatement) {
  const std::string conf = config_file();
  auto daemon = start_daemon(conf);
  start_stream();
  // A hundred fixes or so, so that one stamped late on a loaded machine
  // stays within the 1 % that expect_every_fix_stored allows.
  std::this_thread::sleep_for(8s);
  const pid_t server_pid = std::stoi(read_file((dir_.path() / "db" / "mysqld.pid").string()));
  Stopped stopped;
  {
    // At 10 Hz the writer is in a statement, or about to send one.
    Frozen frozen(server_pid);
    std::this_thread::sleep_for(1500ms);
    stop_stream();
    stopped = interrupt(*daemon);
  }
  expect_prompt_stop(stopped);
  EXPECT_EQ(count_lines(stopped.out, "tervald-ng shutting down ("), 1u) << stopped.out;
  EXPECT_NE(stopped.out.find(" fixes stay in the backlog ("), std::string::npos) << stopped.out;

  daemon = start_daemon(conf);
  ASSERT_TRUE(wait_until([&] { return stored() >= static_cast<long>(sent_count()); }, 30s));
  stop_daemon(daemon);
  expect_every_fix_stored();
}

// The server's port answers the connection and then nothing, from the start.
TEST_F(Scenario, CtrlCWhileTheServerAcceptsAndNeverAnswers) {
  const std::string conf = config_file();
  ASSERT_TRUE(server_.stop());
  {
    const UniqueFd silent = silent_listener(config_.port);
    auto daemon = start_daemon(conf);
    start_stream();
    // The writer tries to connect every second, each attempt 2 s long; a
    // hundred fixes or so, as above.
    std::this_thread::sleep_for(10s);
    stop_stream();
    const Stopped stopped = interrupt(*daemon);
    expect_prompt_stop(stopped);
    EXPECT_NE(stopped.out.find(" fixes stay in the backlog ("), std::string::npos) << stopped.out;
  }
  ASSERT_TRUE(server_.start());
  auto daemon = start_daemon(conf);
  ASSERT_TRUE(wait_until([&] { return stored() >= static_cast<long>(sent_count()); }, 30s));
  stop_daemon(daemon);
  expect_every_fix_stored();
}

// Ctrl-C during the start-up's connection attempt or its first statements
// cuts them short: no grace is owed to a run that has captured nothing.
TEST_F(Scenario, CtrlCWhileStartUpWaitsOnTheServer) {
  // Run once, so that the tables exist and a lock can hold them.
  {
    ProcessResult created =
        run_process(daemon_argv({"-c", config_file(), "--createtables"}), daemon_env(), 30s);
    ASSERT_EQ(created.status, 0) << created.out << created.err;
  }
  const UniqueFd silent = silent_listener();
  struct Case {
    const char* name;
    bool silent;  // else the server is there, and a session holds TrackHistory locked
    bool createtables;
    const char* waits_after;  // the last line before the call that hangs
  };
  const Case cases[] = {
      {"connection attempt to a silent server", true, false, "config loaded from"},
      {"--createtables against a silent server", true, true, "config loaded from"},
      {"statement that waits for a lock", false, false, "connected to MariaDB"},
      {"--createtables waiting for a lock", false, true, "connected to MariaDB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqlClient locker(config_);
    ASSERT_TRUE(locker.ok());
    if (!c.silent) locker.query("LOCK TABLES TrackHistory WRITE");
    std::vector<std::string> args = {"-c", config_file(c.silent ? port_of(silent) : 0),
                                     "--nmea-only"};
    if (c.createtables) args.push_back("--createtables");
    Process daemon(daemon_argv(args), daemon_env());
    ASSERT_TRUE(daemon.wait_for_output(c.waits_after, 20s)) << daemon.so_far();
    std::this_thread::sleep_for(500ms);
    const Stopped stopped = interrupt(daemon);
    expect_prompt_stop(stopped);
    if (c.createtables) {
      EXPECT_EQ(count_lines(stopped.out, "--createtables: tables created, exiting"), 0u)
          << stopped.out;
    }
  }
}

}  // namespace
}  // namespace tervald::test

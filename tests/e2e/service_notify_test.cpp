// The daemon under a service manager: this test plays systemd's end of
// $NOTIFY_SOCKET and checks what it hears: readiness, the status line,
// watchdog pings and the stop.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

#include "base/unique_fd.h"
#include "daemon_run.h"
#include "support/scripted_receiver.h"
#include "support/tcp_proxy.h"
#include "support/test_database.h"
#include "support/wait.h"

namespace tervald::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The service manager's socket: every datagram with the time it came.
class NotifyListener {
 public:
  struct Message {
    Clock::time_point at;
    std::string text;
  };

  // `address` as $NOTIFY_SOCKET names it: a path, or '@' and an abstract name.
  explicit NotifyListener(std::string address) : address_(std::move(address)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    if (address_[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++len;
    }
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      ADD_FAILURE() << "bind " << address_ << ": " << std::strerror(errno);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~NotifyListener() {
    stop_ = true;
    thread_.join();
  }

  const std::string& address() const { return address_; }
  std::vector<Message> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Messages whose text starts with `prefix`, in order.
  std::vector<Message> starting(const std::string& prefix) const {
    std::vector<Message> out;
    for (auto& m : messages()) {
      if (m.text.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }

 private:
  void run() {
    char buf[4096];
    while (!stop_) {
      pollfd pfd{fd_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n < 0) continue;
      std::lock_guard lock(mu_);
      messages_.push_back({Clock::now(), std::string(buf, static_cast<std::size_t>(n))});
    }
  }

  std::string address_;
  UniqueFd fd_;
  mutable std::mutex mu_;
  std::vector<Message> messages_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every message heard, one a line, for failure messages.
std::string heard(const NotifyListener& listener) {
  std::string out;
  for (const auto& m : listener.messages()) out += m.text + "\n";
  return out;
}

std::map<std::string, std::string> notify_env(const NotifyListener& listener,
                                              std::chrono::microseconds watchdog = {}) {
  auto env = daemon_env();
  env["NOTIFY_SOCKET"] = listener.address();
  if (watchdog.count() > 0) env["WATCHDOG_USEC"] = std::to_string(watchdog.count());
  return env;
}

// Readiness comes before the first fix whatever the database does, and the
// status line says what an operator must know of each situation.
TEST(ServiceNotify, ReadyAtOnceAndStatusLinesSayWhatIsWrong) {
  struct Case {
    std::string name;
    bool server_up;
    bool receiver_talks;
    bool abstract_socket;
    std::string status;  // a regular expression for the whole line; PORT: the server's
    bool first_server_dead = false;  // `hosts` starts with a server that refuses
  };
  // The rate shows once measured, which needs the receiver's own times.
  const std::vector<Case> cases = {
      {"healthy", true, true, false,
       R"(UBX( 10 Hz)?, 3D fix, \d+ sats; [1-9][0-9,]* stored; backlog 0; database 127\.0\.0\.1 ok)"},
      {"database away", false, true, true,
       R"(UBX( 10 Hz)?, 3D fix, \d+ sats; 0 stored; backlog [1-9][0-9,]* fixes \([0-9.]+ [kM]B\) since \d\d:\d\d:\d\d UTC; database 127\.0\.0\.1 unreachable)"},
      {"receiver silent", true, false, true,
       R"(\w[\w ]*; receiver silent ([5-9]|\d\d) s; 0 stored; backlog 0; database 127\.0\.0\.1 ok)"},
      // The line names the server in use, not the first of the list.
      {"after a failover", true, true, false,
       R"(UBX( 10 Hz)?, 3D fix, \d+ sats; [1-9][0-9,]* stored; backlog 0; database 127\.0\.0\.1:PORT ok)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase db;
    TempDir dir;
    ScriptedReceiver rx(dir.file("gps-by-id"));
    db::DatabaseConfig database = db.config();
    if (!c.server_up) database.port = 1;  // refused: an outage
    ConfigOptions options;
    options.gpsdevice = rx.link_path();
    if (c.first_server_dead) options.hosts = {"127.0.0.1:1", fmt::format("127.0.0.1:{}", database.port)};
    const std::string conf = write_config(dir, database, options);
    NotifyListener systemd(c.abstract_socket ? fmt::format("@tervald-notify-test-{}", ::getpid())
                                             : dir.file("notify"));
    if (c.receiver_talks) rx.start();
    Process daemon(daemon_argv({"-c", conf}), notify_env(systemd));

    std::string status = c.status;
    if (const auto at = status.find("PORT"); at != std::string::npos) {
      status.replace(at, 4, std::to_string(database.port));
    }
    const std::regex wanted("STATUS=" + status);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto statuses = systemd.starting("STATUS=");
          return std::any_of(statuses.begin(), statuses.end(),
                             [&](const auto& m) { return std::regex_match(m.text, wanted); });
        },
        30s))
        << daemon.so_far() << "heard:\n"
        << heard(systemd);
    daemon.signal(SIGINT);
    const auto r = daemon.wait(20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << r->out;

    const auto messages = systemd.messages();
    const auto ready = std::find_if(messages.begin(), messages.end(),
                                    [](const auto& m) { return m.text == "READY=1"; });
    ASSERT_NE(ready, messages.end());
    // Nothing the capture did is reported before readiness.
    for (auto m = messages.begin(); m != ready; ++m) {
      EXPECT_EQ(m->text.find(" sats;"), std::string::npos) << m->text;
    }
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const auto& m) { return m.text == "READY=1"; }),
              1);
    EXPECT_EQ(messages.back().text, "STOPPING=1");
    // A new line at most once a second, and silence counted from the start.
    const auto statuses = systemd.starting("STATUS=");
    const std::regex silent_for("receiver silent (\\d+) s");
    for (const auto& status : statuses) {
      std::smatch m;
      if (std::regex_search(status.text, m, silent_for)) {
        EXPECT_LT(std::stoi(m[1]), 60) << status.text;
      }
    }
    for (std::size_t i = 1; i < statuses.size(); ++i) {
      EXPECT_GE(statuses[i].at - statuses[i - 1].at, 900ms) << statuses[i].text;
      EXPECT_NE(statuses[i].text, statuses[i - 1].text);
    }
    // No watchdog asked for, none given.
    EXPECT_TRUE(systemd.starting("WATCHDOG=").empty());
  }
}

// Pings come at half the watchdog interval while fixes flow; when the
// server holds the writer's connection open and never answers, they stop
// and systemd's deadline passes.
TEST(ServiceNotify, WatchdogPingsStopWhileTheWriterHangs) {
  ScratchDatabase db;
  TempDir dir;
  ScriptedReceiver rx(dir.file("gps-by-id"));
  TcpProxy proxy(db.config().port);
  db::DatabaseConfig database = db.config();
  database.port = proxy.port();
  ConfigOptions options;
  options.gpsdevice = rx.link_path();
  const std::string conf = write_config(dir, database, options);
  NotifyListener systemd(dir.file("notify"));
  rx.start();
  Process daemon(daemon_argv({"-c", conf}), notify_env(systemd, 2s));

  ASSERT_TRUE(wait_until([&] { return systemd.starting("WATCHDOG=1").size() >= 6; }, 30s))
      << daemon.so_far();
  ASSERT_GT(count_rows(db.sql()), 0);
  const auto healthy = systemd.starting("WATCHDOG=1");
  for (std::size_t i = 1; i < healthy.size(); ++i) {
    const auto gap = healthy[i].at - healthy[i - 1].at;
    EXPECT_GE(gap, 500ms);
    EXPECT_LE(gap, 1500ms);
  }

  // The writer's next statement waits for an answer that never comes.
  proxy.swallow_replies_on_open_connections();
  const auto hung_at = Clock::now();
  ASSERT_TRUE(wait_until([&] { return proxy.swallowed_bytes() > 0; }, 10s));
  std::this_thread::sleep_for(5s);
  const auto pings = systemd.starting("WATCHDOG=1");
  const auto last = pings.back().at;
  // Within the interval of 2 s the last ping, then none for a whole one.
  EXPECT_LT(last - hung_at, 3s);
  EXPECT_GE(Clock::now() - last, 2s);
  // The capture loop went on meanwhile: the status line moved.
  const auto statuses = systemd.starting("STATUS=");
  EXPECT_GT(statuses.back().at, last);

  daemon.signal(SIGINT);
  const auto r = daemon.wait(60s);
  ASSERT_TRUE(r);
}

}  // namespace
}  // namespace tervald::test

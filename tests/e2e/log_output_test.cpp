// The daemon's own output: a standard output that nobody reads (a pipe to a
// stalled journal) holds up neither the capture nor Ctrl-C.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "daemon_run.h"
#include "flight_sim.h"
#include "support/fifo_feeder.h"
#include "support/test_database.h"
#include "support/wait.h"

namespace tervald::test {
namespace {

using namespace std::chrono_literals;

// Log lines of the UBX frame parser, one per frame at "trace".
std::size_t frame_lines(const std::string& out) {
  std::size_t n = 0;
  for (const std::string& m : log_messages(out)) n += m.starts_with("TRACE UBX frame: ") ? 1 : 0;
  return n;
}

// A replay whose every UBX frame logs a TRACE line fills a pipe within the
// first thousand fixes, and the daemon's queue soon after. Once every fix is
// stored, Ctrl-C ends the run, with standard output never read, or read
// again from then on: then what the queue held comes out, and one line
// counts the lines lost in between.
TEST(LogOutput, StalledStandardOutputHoldsUpNeitherCaptureNorCtrlC) {
  // The feeder's write to a daemon that is gone must not end the test run.
  ::signal(SIGPIPE, SIG_IGN);
  sim::FlightOptions options;
  options.minutes = 20;
  const sim::Flight flight = sim::generate_flight(options);
  const auto fixes = static_cast<long>(flight.summary.ubx.fixes);
  // About 70 bytes a line: far more than a pipe and the queue hold.
  ASSERT_GT(flight.summary.ubx.messages, 11000u);
  struct Case {
    const char* name;
    bool read_once_stored;
  };
  const Case cases[] = {{"never read", false}, {"read again once stored", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase db;
    TempDir dir;
    const std::string conf = write_config(dir, db.config(), {});
    const std::string fifo = dir.file("stream.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    Process daemon(daemon_argv({"-c", conf, "--sim", fifo, "--simdelay", "0", "-l", "trace"}),
                   daemon_env(), {}, write_end.get());
    write_end = UniqueFd();
    FifoFeeder feeder(fifo, flight.stream, true);
    ASSERT_TRUE(wait_until(
        [&] {
          return db.sql().value(
                     "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                     "DATABASE() AND table_name = 'TrackHistory'") == "1";
        },
        30s));
    ASSERT_TRUE(wait_until([&] { return count_rows(db.sql()) >= fixes; }, 180s))
        << count_rows(db.sql()) << " of " << fixes << " fixes stored";
    ASSERT_TRUE(feeder.done());
    std::string out;
    std::thread reader;
    if (c.read_once_stored) reader = std::thread([&] { out = read_to_end(read_end.get()); });
    daemon.signal(SIGINT);
    const auto r = daemon.wait(20s);
    if (reader.joinable()) reader.join();
    ASSERT_TRUE(r) << "Ctrl-C did not end the daemon";
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(r->err, "");
    EXPECT_EQ(count_rows(db.sql()), fixes);
    if (!c.read_once_stored) continue;

    const std::string tail = out.substr(out.size() - std::min<std::size_t>(out.size(), 2000));
    EXPECT_EQ(
        lines_starting(out, fmt::format("tervald-ng shutting down ({} fixes recorded)", fixes))
            .size(),
        1u)
        << tail;
    // Whole lines only, each one as laid out.
    const std::regex layout(
        R"([A-Z][a-z]{2}-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3} (ERROR| WARN| INFO|DEBUG|TRACE) .*)");
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t end = out.find('\n', start);
      ASSERT_NE(end, std::string::npos) << "a cut line at the end";
      ASSERT_TRUE(std::regex_match(out.substr(start, end - start), layout))
          << out.substr(start, end - start);
      start = end + 1;
    }
    // One gap, counted after the last frame line that made it through: the
    // frames written and the lines counted cover every frame.
    const std::regex gap_line(R"( WARN (\d+) log lines dropped: standard output was not read)");
    std::vector<std::string> messages = log_messages(out);
    std::size_t gap_at = messages.size();
    std::uint64_t dropped = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      std::smatch m;
      if (!std::regex_match(messages[i], m, gap_line)) continue;
      ASSERT_EQ(gap_at, messages.size()) << "a second gap: " << messages[i];
      gap_at = i;
      dropped = std::stoull(m[1]);
    }
    ASSERT_LT(gap_at, messages.size()) << tail;
    EXPECT_EQ(frame_lines(out.substr(out.find(messages[gap_at].substr(6)))), 0u);
    EXPECT_GE(frame_lines(out) + dropped, flight.summary.ubx.messages);
  }
}

}  // namespace
}  // namespace tervald::test

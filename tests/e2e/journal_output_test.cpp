// The daemon's lines in the systemd journal: when $JOURNAL_STREAM names its
// standard output, each line starts with its syslog priority and leaves out
// the time stamp and colour the journal adds itself; anywhere else the lines
// stay as they are.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "daemon_run.h"
#include "support/test_database.h"

namespace tervald::test {
namespace {

using namespace std::chrono_literals;

const std::string kSim = TERVALD_TEST_DATA_DIR "/receivers/u5-nmea-no-fix.log";

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string dev_ino(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "";
  return fmt::format("{}:{}", st.st_dev, st.st_ino);
}

// The journal lines a run that wrote `plain` (colour, time stamps) stands
// for, sorted: a line that continues a message takes its priority.
std::vector<std::string> as_journal(const std::vector<std::string>& plain) {
  const std::regex layout(
      "\x1b\\[2m[A-Z][a-z]{2}-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\x1b\\[0m "
      "\x1b\\[3[1-5]m(ERROR| WARN| INFO|DEBUG|TRACE)\x1b\\[0m (.*)");
  std::vector<std::string> out;
  char priority = '?';
  for (const std::string& line : plain) {
    std::smatch m;
    if (!std::regex_match(line, m, layout)) {
      out.push_back(fmt::format("<{}>{}", priority, line));
      continue;
    }
    const std::string level = m[1];
    priority = level == "ERROR" ? '3' : level == " WARN" ? '4' : level == " INFO" ? '6' : '7';
    out.push_back(fmt::format("<{}>{}", priority, m[2].str()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One run per case against a database that refuses (an ERROR and a WARN)
// from a configuration whose name holds a line break and a forged priority.
// Standard output is one end of a Unix stream socket pair, as the journal
// gives a service; the variable names that end, the other end, nothing, or
// holds no DEVICE:INODE.
TEST(JournalOutput, PriorityPrefixOnlyWhenStandardOutputIsTheJournal) {
  ::unsetenv("JOURNAL_STREAM");
  ::unsetenv("NO_COLOR");
  TempDir dir;
  db::DatabaseConfig nobody = shared_test_server().config();
  nobody.port = 1;  // refused
  ConfigOptions options;
  options.backlog_path = dir.file("backlog.sqlite3");
  const std::string conf = write_config(dir.file("tervald\n<3>forged.conf"), nobody, options);

  enum class Stream { Own, Peer, Unset, Garbage };
  struct Case {
    const char* name;
    Stream stream;
    bool journal;
  };
  const Case cases[] = {
      {"unset", Stream::Unset, false},
      {"names standard output", Stream::Own, true},
      {"names the other end of the socket", Stream::Peer, false},
      {"not DEVICE:INODE", Stream::Garbage, false},
  };
  std::vector<std::string> plain;  // the lines of the run without the variable
  std::vector<std::string> journal;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd own(ends[0]);
    UniqueFd peer(ends[1]);
    std::map<std::string, std::string> env = {{"TZ", "UTC"}};
    if (c.stream == Stream::Own) env["JOURNAL_STREAM"] = dev_ino(own.get());
    if (c.stream == Stream::Peer) env["JOURNAL_STREAM"] = dev_ino(peer.get());
    if (c.stream == Stream::Garbage) env["JOURNAL_STREAM"] = "journal";
    Process daemon(
        daemon_argv({"-c", conf, "--sim", kSim, "--simdelay", "0", "--nmea-only", "-l", "debug"}),
        env, {}, own.get());
    own = UniqueFd();
    std::string out;
    std::thread reader([&] { out = read_to_end(peer.get()); });
    const auto r = daemon.wait(60s);
    if (!r) daemon.signal(SIGKILL);
    reader.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << r->err;
    const std::vector<std::string> lines = split_lines(out);
    ASSERT_FALSE(lines.empty());
    (c.journal ? journal : plain) = lines;
    if (c.journal) {
      for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, std::regex("<[3467]>[^\x1b]*"))) << line;
      }
      const auto has = [&](const std::string& l) {
        return std::find(lines.begin(), lines.end(), l) != lines.end();
      };
      EXPECT_TRUE(has("<4>capturing into the backlog until the database answers")) << out;
      EXPECT_TRUE(has("<6>simulation file complete")) << out;
      // The forged priority stays text of the INFO line it belongs to.
      EXPECT_TRUE(has("<6><3>forged.conf")) << out;
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.starts_with("<3>"); }),
                1)
          << out;
      EXPECT_TRUE(lines.front().starts_with("<6>tervald-ng ")) << out;
      EXPECT_EQ(lines.back(), "<6>tervald-ng shutting down (0 fixes recorded)");
    } else if (!plain.empty() && c.stream != Stream::Unset) {
      // The same lines as without the variable, but for their time stamps.
      EXPECT_EQ(as_journal(lines), as_journal(plain));
    }
  }
  // Each plain line laid out as ever, the line break of the name kept as it
  // is, and the journal run writes the same messages.
  ASSERT_FALSE(plain.empty());
  EXPECT_NE(std::find(plain.begin(), plain.end(), "<3>forged.conf"), plain.end());
  std::vector<std::string> sorted = journal;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, as_journal(plain));
}

// A run that fails reports on standard error, which a service shares with
// standard output: in the journal every line of the report is an error, so
// that "journalctl -p warning" shows why the service stopped.
TEST(JournalOutput, FailedRunReportsAtErrorPriority) {
  ::unsetenv("JOURNAL_STREAM");
  TempDir dir;
  const std::string missing = dir.file("missing.conf");
  const std::string first = "Error: failed to load config: " + missing;
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journal" : "no journal");
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd own(ends[0]);
    UniqueFd peer(ends[1]);
    std::map<std::string, std::string> env = {{"TZ", "UTC"}};
    if (journal) env["JOURNAL_STREAM"] = dev_ino(own.get());
    Process daemon(daemon_argv({"-c", missing}), env, {}, own.get(), own.get());
    own = UniqueFd();
    std::string out;
    std::thread reader([&] { out = read_to_end(peer.get()); });
    const auto r = daemon.wait(30s);
    if (!r) daemon.signal(SIGKILL);
    reader.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 1);
    const std::vector<std::string> lines = split_lines(out);
    ASSERT_GE(lines.size(), 3u) << out;
    EXPECT_EQ(lines.front(), journal ? "<3>" + first : first);
    for (const std::string& line : lines) {
      EXPECT_EQ(line.starts_with("<3>"), journal) << line;
    }
  }
}

}  // namespace
}  // namespace tervald::test

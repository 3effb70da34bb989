// chrony, an NTP daemon nobody here wrote, reads the samples NtpShm writes.
// It runs in the foreground on a private configuration with control of the
// clock disabled (-x), with no command or NTP sockets, and logs each raw
// sample it takes to refclocks.log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ntp/ntp_shm.h"
#include "ntp/shm_segment.h"
#include "support/temp_dir.h"

namespace tervald::ntp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint8_t kUnit = 2;
constexpr key_t kKey = NTP_SHM_KEY_BASE + kUnit;

std::string find_chronyd() {
  std::string dirs = "/usr/sbin:/sbin:/usr/local/sbin";
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    const std::string candidate = dir + "/chronyd";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A started program, stopped with SIGTERM and reaped when the owner ends.
class Child {
 public:
  // Runs `argv` with standard output and error going to the file `output`.
  Child(const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Raw samples in chrony's refclocks.log: date, time, refid, poll sequence
// number, leap, PPS flag, measured offset, corrected offset, dispersion.
struct RawSample {
  std::string refid;
  std::string leap;
  double offset_s;
};

std::vector<RawSample> raw_samples(const fs::path& log_file) {
  std::vector<RawSample> out;
  std::istringstream lines(read_text(log_file));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string date, time, refid, seq, leap, pps, offset;
    if (!(fields >> date >> time >> refid >> seq >> leap >> pps >> offset)) continue;
    if (date.size() != 10 || date[4] != '-' || seq == "-") continue;  // headings, filtered
    out.push_back({refid, leap, std::strtod(offset.c_str(), nullptr)});
  }
  return out;
}

// Polls `done` every 10 ms for up to 10 s while chronyd keeps running.
bool wait_for(Child& chronyd, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (!chronyd.running()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Unit 2 belongs to the test: no segment before, none left after.
class ChronyReader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::remove_segment(kKey))
        << "the segment of NTP unit 2 belongs to another user; remove it first";
  }
  void TearDown() override { test::remove_segment(kKey); }
};

TEST_F(ChronyReader, TakesEverySampleWithTheWrittenOffset) {
  const std::string chronyd_path = find_chronyd();
  if (chronyd_path.empty()) {
    GTEST_SKIP() << "chronyd not found (Debian package chrony, installed by scripts/deps)";
  }
  test::TempDir dir;
  {
    std::ofstream conf(dir.file("chrony.conf"));
    conf << fmt::format(
        "pidfile {0}/chronyd.pid\n"
        "cmdport 0\n"
        "bindcmdaddress /\n"
        "port 0\n"
        "logdir {0}\n"
        "log refclocks\n"
        "refclock SHM {1} refid TVLD dpoll -4 poll 0\n",
        dir.path().string(), kUnit);
  }

  auto attached = NtpShm::attach(kUnit);
  ASSERT_TRUE(attached.has_value()) << attached.error().message();
  NtpShm shm = std::move(attached).value();
  test::SegmentView view(kKey);
  ASSERT_TRUE(view.attached());

  // As root chronyd would switch to its own user; a normal user needs -U.
  std::vector<std::string> argv = {chronyd_path, "-d", "-x", "-f", dir.file("chrony.conf"),
                                   "-t", "60"};
  if (::geteuid() == 0) {
    argv.insert(argv.end(), {"-u", "root"});
  } else {
    argv.push_back("-U");
  }
  const fs::path output = dir.path() / "chronyd.out";
  Child chronyd(argv, output.string());

  // The receiver's time a quarter of a second ahead of the system clock.
  constexpr int kSamples = 3;
  constexpr double kAheadS = 0.25;
  for (int i = 0; i < kSamples; ++i) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    const std::int64_t micros = std::int64_t{now.tv_sec} * 1000000 + now.tv_usec + 250000;
    shm.write_sample(micros / 1000000, static_cast<std::int32_t>(micros % 1000000));
    ASSERT_TRUE(wait_for(chronyd, [&] { return view.i32(test::shm_offset::kValid) == 0; }))
        << "chronyd did not take sample " << i << "; its output:\n"
        << read_text(output);
  }
  const fs::path log_file = dir.path() / "refclocks.log";
  ASSERT_TRUE(wait_for(chronyd, [&] { return raw_samples(log_file).size() >= kSamples; }))
      << "refclocks.log:\n" << read_text(log_file) << "chronyd output:\n" << read_text(output);
  chronyd.stop();

  const auto samples = raw_samples(log_file);
  ASSERT_EQ(samples.size(), static_cast<std::size_t>(kSamples)) << read_text(log_file);
  for (const auto& s : samples) {
    EXPECT_EQ(s.refid, "TVLD");
    EXPECT_EQ(s.leap, "N");
    // chrony's offset is receiver time minus receive time, measured from the
    // segment's fields; only the moment between our clock reading and
    // write_sample's own separates it from 0.25 s.
    EXPECT_NEAR(s.offset_s, kAheadS, 0.01);
  }
}

}  // namespace
}  // namespace tervald::ntp

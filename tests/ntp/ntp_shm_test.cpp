/*
 * Runs the NTP shared-memory writer against real System V segments and reads the results back
 * through SegmentView, a second attachment that knows only byte offsets. The usual path is attach,
 * which creates or wipes the segment, then write_sample, then detach, which clears `valid` and
 * leaves the segment in place. Log lines are compared as well, since they show which path ran and
 * how often. Segment keys are system-wide, so tests that use units 2 and 3 must not run at the
 * same time as one another.
 */
#include "ntp/ntp_shm.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ntp/shm_segment.h"
#include "support/log_capture.h"

namespace tervald::ntp {
namespace {

namespace off = test::shm_offset;
using test::LogCapture;
using test::SegmentView;

// The unit is added to the key's last character: unit 2 turns 0x4E545030 into 0x4E545032, which
// ends in '2'.
constexpr key_t key_of(int unit) { return NTP_SHM_KEY_BASE + unit; }

// Units 2 and 3 belong to the tests: no segment before, none left after.
class NtpShmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const int unit : {2, 3}) {
      // A fatal failure in SetUp keeps the test body from running on a segment that could not be
      // removed.
      ASSERT_TRUE(test::remove_segment(key_of(unit)))
          << "the segment of NTP unit " << unit << " belongs to another user; remove it first";
    }
  }
  void TearDown() override {
    test::remove_segment(key_of(2));
    test::remove_segment(key_of(3));
  }
  // Creates the segment of `unit` as another program would have left it.
  static int create_segment(int unit, std::size_t size, int mode) {
    // IPC_EXCL makes shmget fail when the key is already in use, so a leftover segment can't pass
    // for one with the requested size and mode.
    const int id = ::shmget(key_of(unit), size, IPC_CREAT | IPC_EXCL | mode);
    EXPECT_GE(id, 0) << "could not create a segment for unit " << unit;
    return id;
  }
};

NtpShm attach_ok(std::uint8_t unit) {
  auto shm = NtpShm::attach(unit);
  if (!shm) ADD_FAILURE() << shm.error().message();
  return std::move(shm).value();
}

TEST(NtpShmKey, SpellsNtp0) {
  EXPECT_EQ(NTP_SHM_KEY_BASE, ('N' << 24) | ('T' << 16) | ('P' << 8) | '0');
}

TEST(NtpShmPermissions, KeepUnitsZeroAndOnePrivateToTheOwner) {
  EXPECT_EQ(create_permissions(0), 0600);
  EXPECT_EQ(create_permissions(1), 0600);
  EXPECT_EQ(create_permissions(2), 0666);
  EXPECT_EQ(create_permissions(3), 0666);
}

TEST_F(NtpShmTest, CreatesOpenSegmentThenAttachesToIt) {
  for (const std::uint8_t unit : {2, 3}) {
    SCOPED_TRACE(static_cast<int>(unit));
    const std::string key_text = unit == 2 ? "0x4E545032" : "0x4E545033";
    LogCapture cap("info");
    {
      NtpShm shm = attach_ok(unit);
      EXPECT_EQ(shm.unit(), unit);
    }
    // The handle's scope has closed, so this looks the segment up again by key, with the writer no
    // longer attached.
    const int id = test::segment_id(key_of(unit));
    ASSERT_GE(id, 0) << "the segment must stay after detaching";
    shmid_ds info{};
    ASSERT_EQ(::shmctl(id, IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_segsz, kNtpShmBytes);
    // The mask drops status bits that the kernel keeps in the same field. shmget does not apply
    // the umask, so the full 0666 is expected.
    EXPECT_EQ(info.shm_perm.mode & 0777, 0666);
    { NtpShm again = attach_ok(unit); }

    const std::string u = std::to_string(unit);
    EXPECT_EQ(cap.messages(log::Level::Info),
              (std::vector<std::string>{
                  "created NTP SHM segment for unit " + u + " (key " + key_text + ")",
                  "detached NTP SHM unit " + u,
                  "attached to existing NTP SHM segment for unit " + u + " (key " + key_text + ")",
                  "detached NTP SHM unit " + u}));
  }
}

TEST_F(NtpShmTest, AttachWipesWhatAnEarlierWriterLeft) {
  create_segment(2, kNtpShmBytes, 0666);
  SegmentView view(key_of(2));
  ASSERT_TRUE(view.attached());
  // A nonzero pattern in every byte, padding included, exposes any byte that attach leaves alone.
  // Mode and valid then get the plausible value 1.
  view.fill(0xA5);
  view.set_i32(off::kMode, 1);
  view.set_i32(off::kValid, 1);

  NtpShm shm = attach_ok(2);
  // Precision is the one field that is not zero after an attach, and the comparison covers all 96
  // bytes.
  test::SegmentBytes expected{};
  const std::int32_t precision = -10;
  std::memcpy(&expected[off::kPrecision], &precision, sizeof precision);
  EXPECT_EQ(view.bytes(), expected);
}

TEST_F(NtpShmTest, SamplesFollowTheModeZeroExchange) {
  NtpShm shm = attach_ok(2);
  SegmentView view(key_of(2));
  ASSERT_TRUE(view.attached());
  LogCapture cap("trace");

  struct Sample {
    std::int64_t seconds;
    std::int32_t micros;
    bool reader_took_previous;
  };
  const Sample samples[] = {
      {1712131200, 250000, true},
      {1712131201, 0, true},
      {1712131201, 999999, false},  // overwrites a sample nobody took
  };
  std::int32_t expected_count = 0;
  for (const auto& s : samples) {
    SCOPED_TRACE(s.seconds * 1000000 + s.micros);
    // Plays the daemon's part: clearing `valid` marks the sample as taken. For the third sample it
    // stays 1, and the write must go through all the same.
    if (s.reader_took_previous) view.set_i32(off::kValid, 0);
    timeval before{}, after{};
    ::gettimeofday(&before, nullptr);
    shm.write_sample(s.seconds, s.micros);
    ::gettimeofday(&after, nullptr);
    // Attach zeroed the count and each write adds one, so the three samples leave 1, 2 and 3.
    ++expected_count;

    EXPECT_EQ(view.i32(off::kMode), 0);
    EXPECT_EQ(view.i32(off::kCount), expected_count);
    EXPECT_EQ(view.i64(off::kClockSec), s.seconds);
    EXPECT_EQ(view.i32(off::kClockUSec), s.micros);
    const std::int64_t received_us =
        view.i64(off::kReceiveSec) * 1000000 + view.i32(off::kReceiveUSec);
    // Seconds and microseconds are joined before comparing, so the bounds also hold when the
    // second changes between the two clock readings.
    EXPECT_GE(received_us, std::int64_t{before.tv_sec} * 1000000 + before.tv_usec);
    EXPECT_LE(received_us, std::int64_t{after.tv_sec} * 1000000 + after.tv_usec);
    EXPECT_GE(view.i32(off::kReceiveUSec), 0);
    EXPECT_LE(view.i32(off::kReceiveUSec), 999999);
    EXPECT_EQ(view.i32(off::kLeap), 0);
    EXPECT_EQ(view.i32(off::kPrecision), -10);
    EXPECT_EQ(view.i32(off::kNSamples), 0);
    EXPECT_EQ(view.i32(off::kValid), 1);
    EXPECT_EQ(view.i32(off::kClockNSec), 0);
    EXPECT_EQ(view.i32(off::kReceiveNSec), 0);
    // The four-byte field at 16 ends at 20, while the next eight-byte field has to start at 24.
    EXPECT_EQ(view.i32(20), 0) << "alignment gap";
    const auto bytes = view.bytes();
    for (std::size_t i = off::kDummy; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << i;
  }
  EXPECT_EQ(cap.messages(log::Level::Debug),
            (std::vector<std::string>{"NTP SHM unit 2: gps=1712131200s+250000us",
                                      "NTP SHM unit 2: gps=1712131201s+0us",
                                      "NTP SHM unit 2: gps=1712131201s+999999us"}));
}

// At shutdown `valid` drops to 0 before the detached line, the segment stays,
// and however the handle ends, it detaches once.
TEST_F(NtpShmTest, DetachClearsValidFirstAndRunsExactlyOnce) {
  // The hook below captures this before there is a segment to view. It is dereferenced only for
  // "detached" lines, so it must be filled after the attach and before the first detach.
  std::optional<SegmentView> view;
  std::vector<std::pair<std::string, std::int32_t>> detached;  // line, valid when logged
  // Reading `valid` inside the hook catches its value at the moment of logging, which a look at
  // the messages afterwards could not show.
  log::detail::install_for_test("info", [&](log::Target, log::Level, std::string_view m) {
    if (m.starts_with("detached")) detached.emplace_back(std::string(m), view->i32(off::kValid));
  });

  {
    NtpShm shm = attach_ok(2);
    view.emplace(key_of(2));
    ASSERT_TRUE(view->attached());
    shm.write_sample(1712131200, 250000);
    ASSERT_EQ(view->i32(off::kValid), 1);
    shm.detach();
    shm.detach();
    shm.write_sample(1712131300, 0);  // ignored once detached
  }
  // The late write carried 1712131300, so the old seconds show that it changed nothing.
  EXPECT_EQ(view->i64(off::kClockSec), 1712131200);
  shmid_ds info{};
  ASSERT_EQ(::shmctl(test::segment_id(key_of(2)), IPC_STAT, &info), 0);
  EXPECT_EQ(info.shm_nattch, 1u) << "only the test's own view is attached";

  {
    NtpShm first = attach_ok(2);
    NtpShm moved = std::move(first);
    NtpShm other = attach_ok(3);
    moved = std::move(other);  // unit 2 detaches here, unit 3 at the end of the scope
    first.detach();            // a moved-from handle owns nothing
  }
  // The hook refers to locals of this test and must be gone before they are.
  log::detail::uninstall_for_test();

  // The first block gives one line for two detach calls and a destructor; the second gives one for
  // the assignment and one for the scope's end.
  EXPECT_EQ(detached, (std::vector<std::pair<std::string, std::int32_t>>{
                          {"detached NTP SHM unit 2", 0},
                          {"detached NTP SHM unit 2", 0},
                          {"detached NTP SHM unit 3", 0}}));
}

TEST_F(NtpShmTest, RefusesAUnitAboveThree) {
  // These are the first value past the limit and the largest the type can hold.
  for (const std::uint8_t unit : {4, 255}) {
    auto shm = NtpShm::attach(unit);
    ASSERT_FALSE(shm.has_value());
    EXPECT_EQ(shm.error().chain(),
              std::vector<std::string>{"NTP SHM unit must be 0-3, got " + std::to_string(unit)});
  }
}

TEST_F(NtpShmTest, RefusesAnExistingSegmentTooSmall) {
  // shmget refuses with EINVAL when the caller asks for more bytes than an existing segment has,
  // here 48.
  create_segment(3, 48, 0666);
  auto shm = NtpShm::attach(3);
  ASSERT_FALSE(shm.has_value());
  EXPECT_EQ(shm.error().chain(),
            std::vector<std::string>{"shmget failed for NTP unit 3: Invalid argument (os error 22)"});
}

// What attach() returns in a child process, as its error message or "attached".
// As root the child drops to nobody: root passes every permission check.
std::string attach_in_unprivileged_child(std::uint8_t unit) {
  // The child has its own copy of memory after fork, so its result comes back through a pipe.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // Groups go before the user id, because after setuid the process may no longer change them.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      out = "could not drop root";
    } else {
      auto shm = NtpShm::attach(unit);
      out = shm ? "attached" : shm.error().message();
    }
    // _exit keeps the child from running the test program's exit handlers or flushing its copied
    // output buffers. A short write becomes exit status 1.
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now; otherwise read would never report the end of
  // the data. Reading before waitpid also means the child can't block on a full pipe.
  std::string result;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The suffix makes the caller's exact comparison fail even if the expected message arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " (child failed)";
  return result;
}

// A segment that an NTP daemon created private (0600) under another user. A
// test run as a normal user cannot be another user, so there the segment is
// closed to its owner as well (mode 0).
TEST_F(NtpShmTest, RefusesAnExistingSegmentWithoutPermission) {
  // Mode 0 does not hinder the cleanup: removal depends on owning the segment, not on its
  // permission bits.
  create_segment(3, kNtpShmBytes, ::geteuid() == 0 ? 0600 : 0);
  EXPECT_EQ(attach_in_unprivileged_child(3),
            "shmget failed for NTP unit 3: Permission denied (os error 13)");
}

}  // namespace
}  // namespace tervald::ntp

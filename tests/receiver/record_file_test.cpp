/*
 * Checks that RecordFile appends bytes to whatever its path names, be it a regular file, a device
 * or a FIFO, and reports failures in two ways. append() hands the error back to its caller, while
 * append_logged() returns nothing to check and logs only changes of state: one warning when
 * appends start to fail, one info when they work again. Real system errors drive the tests, from
 * /dev/full and from a FIFO without a reader.
 */
#include "receiver/record_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tervald {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(RecordFile, AppendsAcrossOpensWithoutTruncating) {
  test::TempDir dir;
  const std::string path = dir.file("raw.ubx");
  // The mode check below depends on the umask, so it is fixed here: 0666 less 022 is 0644. The
  // mask belongs to the whole process and is put back once the file exists.
  const mode_t old_mask = ::umask(022);
  {
    auto file = RecordFile::open(path);
    ASSERT_TRUE(file) << file.error().report();
    ASSERT_TRUE(file->append(Bytes{0xB5, 0x62, 0x00}));
    ASSERT_TRUE(file->append(Bytes{'$', 'G', '\n'}));
    ASSERT_TRUE(file->append(Bytes{}));
  }
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);  // 0666 less the umask

  {
    auto file = RecordFile::open(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append(Bytes{0xFF, 0x00}));
  }
  EXPECT_EQ(read_file(path), (Bytes{0xB5, 0x62, 0x00, '$', 'G', '\n', 0xFF, 0x00}));
}

TEST(RecordFile, OpenFailsWithSystemError) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {"missing directory", dir.file("no-such-dir/raw.ubx"), "No such file or directory"},
      {"a directory", dir.path().string(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = RecordFile::open(c.path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().depth(), 1U);
    EXPECT_NE(file.error().message().find(c.error), std::string::npos) << file.error().message();
  }
}

TEST(RecordFile, FullDeviceWarnsOncePerStreak) {
  test::LogCapture cap("trace");
  auto file = RecordFile::open("/dev/full");
  ASSERT_TRUE(file) << file.error().report();
  const Bytes chunk(100, 0x42);
  // The direct call returns its error to the caller. Together with the five logged calls after it,
  // it may produce just one warning.
  auto direct = file->append(chunk);
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().message().find("No space left on device"), std::string::npos);

  for (int i = 0; i < 5; ++i) file->append_logged(chunk);
  const auto warns = cap.messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1U);
  EXPECT_EQ(warns[0], "recording to /dev/full failed: No space left on device (os error 28)");
  EXPECT_TRUE(cap.messages(log::Level::Info).empty());
}

// A FIFO whose reader comes and goes makes appends fail (EPIPE) and succeed
// again on demand.
TEST(RecordFile, ResumeAfterFailingStreakIsLoggedOnce) {
  test::TempDir dir;
  const std::string path = dir.file("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The reader has to come first: with O_NONBLOCK it opens without a writer, whereas opening a
  // FIFO for writing alone waits for a reader, or fails if it is non-blocking.
  UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  auto file = RecordFile::open(path);
  ASSERT_TRUE(file) << file.error().report();

  // EPIPE instead of the signal for writes without a reader.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);

  test::LogCapture cap("trace");
  const Bytes chunk = {1, 2, 3};
  file->append_logged(chunk);
  reader.reset();
  // The first of these three appends warns and the other two stay silent. Once the reader is back,
  // three more appends likewise give one info between them.
  for (int i = 0; i < 3; ++i) file->append_logged(chunk);
  reader.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  for (int i = 0; i < 3; ++i) file->append_logged(chunk);
  reader.reset();
  file->append_logged(chunk);
  ::sigaction(SIGPIPE, &old, nullptr);

  const std::string failed = "recording to " + path + " failed: Broken pipe (os error 32)";
  const std::string resumed = "recording to " + path + " resumed";
  ASSERT_EQ(cap.events().size(), 3U);
  EXPECT_EQ(cap.events()[0].message, failed);
  EXPECT_EQ(cap.events()[0].level, log::Level::Warn);
  EXPECT_EQ(cap.events()[1].message, resumed);
  EXPECT_EQ(cap.events()[1].level, log::Level::Info);
  EXPECT_EQ(cap.events()[2].message, failed);  // a new streak warns again
}

}  // namespace
}  // namespace tervald

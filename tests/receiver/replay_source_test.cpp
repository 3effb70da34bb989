/*
 * Checks that ReplaySource hands out a log in steps paced like a serial line. replay_chunk_size()
 * turns speed and delay into bytes per step; next_chunk() fills the caller's buffer by that
 * measure, or as far as it can when the delay is 0, and reports a byte count and whether the log
 * has ended. A regular file ends after its last byte and /dev/zero goes on, while a FIFO may give
 * empty steps that are not the end until its writer closes.
 */
#include "receiver/replay_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <span>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tervald {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The step's byte count; 0 also for "nothing yet", which regular files never give.
std::size_t step(ReplaySource& source, std::span<std::uint8_t> buf) {
  auto r = source.next_chunk(buf);
  EXPECT_TRUE(r) << r.error().report();
  // The failure is already recorded; the 0 also stops the callers' `while` loops, which would
  // otherwise go on with a broken source.
  if (!r) return 0;
  EXPECT_TRUE(r->bytes > 0 || r->ended);
  return r->bytes;
}

std::string write_file(const test::TempDir& dir, const Bytes& bytes) {
  const std::string path = dir.file("replay.log");
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}

TEST(ReplayChunkSize, FollowsTheLineRate) {
  struct Case {
    const char* name;
    std::uint32_t baud;
    std::uint64_t simdelay_ms;
    std::uint64_t expected;
  };
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"defaults", 115200, 100, 1152},
      {"9600 baud", 9600, 100, 96},
      {"4800 baud, one second", 4800, 1000, 480},
      {"no delay", 115200, 0, 1},
      {"baud below 10", 9, 100000, 1},
      {"remainders dropped at each step", 9999, 7, 6},  // 999 * 7 / 1000
      {"huge delay saturates", 4000000000U, kMax64, kMax64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table fixes the order of the integer steps: baud / 10 bytes a second, times the delay, /
    // 1000, and at least 1. So 115200 gives 11520 * 100 / 1000 = 1152, and a baud of 9 gives 0,
    // raised to 1. A product beyond 64 bits must give the maximum, not a wrapped value.
    EXPECT_EQ(replay_chunk_size(c.baud, c.simdelay_ms), c.expected);
  }
}

TEST(ReplaySource, HandsOutTheFileInPacedChunks) {
  test::TempDir dir;
  Bytes bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const std::string path = write_file(dir, bytes);

  struct Case {
    const char* name;
    std::uint32_t baud;
    std::uint64_t simdelay_ms;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"9600/100: ten of 96, one of 40", 9600, 100, {96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 40}},
      {"4800/1000: 480 per step", 4800, 1000, {480, 480, 40}},
      {"no delay: whole buffers, not a byte a step", 115200, 0, {1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = ReplaySource::load(path, c.baud, c.simdelay_ms);
    ASSERT_TRUE(source) << source.error().report();
    EXPECT_EQ(source->len(), 1000U);
    Bytes got;
    std::vector<std::size_t> sizes;
    // Larger than the file, so the no-delay case can come out as one step of 1000, although its
    // chunk size is 1.
    std::uint8_t buf[1024];
    while (std::size_t n = step(*source, buf)) {
      sizes.push_back(n);
      got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(step(*source, buf), 0U);  // stays exhausted
  }
}

TEST(ReplaySource, StepsNeverExceedTheReadBuffer) {
  test::TempDir dir;
  const std::string path = write_file(dir, Bytes(3000, 0x55));
  auto source = ReplaySource::load(path, 115200, 100);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->chunk_size(), 1152U);
  // Twice the expected step, so it is the source and not this buffer that cuts 1152 down to 1024:
  // 1024 + 1024 + 952 = 3000.
  std::uint8_t buf[2048];
  EXPECT_EQ(step(*source, buf), 1024U);
  EXPECT_EQ(step(*source, buf), 1024U);
  EXPECT_EQ(step(*source, buf), 952U);
  EXPECT_EQ(step(*source, buf), 0U);
}

TEST(ReplaySource, EmptyFileEndsAtOnce) {
  test::TempDir dir;
  auto source = ReplaySource::load(write_file(dir, {}), 115200, 100);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->len(), 0U);
  std::uint8_t buf[1024];
  EXPECT_EQ(step(*source, buf), 0U);
}

// Read as it is replayed: a file larger than one read-ahead block comes out
// whole and in full steps, wherever the blocks end.
TEST(ReplaySource, StreamsAFileLargerThanItsBlock) {
  test::TempDir dir;
  Bytes bytes(200000);
  // The i / 251 term shifts the pattern as it goes, so it does not simply repeat every 256 bytes
  // and a block skipped or given twice would show in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  auto source = ReplaySource::load(write_file(dir, bytes), 9600, 100);
  ASSERT_TRUE(source);
  Bytes got;
  std::uint8_t buf[1024];
  std::size_t short_steps = 0;
  while (std::size_t n = step(*source, buf)) {
    if (n != 96) ++short_steps;
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, bytes);
  // 200000 is 2083 * 96 + 32, so the final step of 32 bytes is the one short step. A step cut off
  // at the end of a read-ahead block would add to the count.
  EXPECT_EQ(short_steps, 1u);  // the last one
}

TEST(ReplaySource, CharacterDeviceHasNoLengthAndNeverEnds) {
  auto source = ReplaySource::load("/dev/zero", 115200, 100);
  ASSERT_TRUE(source) << source.error().report();
  EXPECT_FALSE(source->len());
  std::uint8_t buf[1024];
  for (int i = 0; i < 200; ++i) ASSERT_EQ(step(*source, buf), 1024u);
}

// A FIFO opens before its writer comes; steps wait at most about 100 ms for
// data, and the writer's close ends the log.
TEST(ReplaySource, FifoWaitsForItsWriterWithoutBlocking) {
  test::TempDir dir;
  const std::string path = dir.file("replay.fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto source = ReplaySource::load(path, 115200, 100);
  ASSERT_TRUE(source) << source.error().report();
  EXPECT_FALSE(source->len());
  std::uint8_t buf[1024];
  const auto before = std::chrono::steady_clock::now();
  // With no writer yet, an empty step must not pass for the end of the log. The limit of 2 s
  // leaves a slow machine ample room over the wait of about 100 ms.
  auto nothing = source->next_chunk(buf);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->bytes, 0u);
  EXPECT_FALSE(nothing->ended);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));

  // This open does not wait, because the source already holds the reading end.
  const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "abc", 3), 3);
  Bytes got;
  // The bytes may come in more than one step, and a step may be empty. The bound of 50 steps,
  // about 5 s of waiting, turns lost data into a failure instead of a hang.
  for (int i = 0; i < 50 && got.size() < 3; ++i) {
    auto r = source->next_chunk(buf);
    ASSERT_TRUE(r);
    got.insert(got.end(), buf, buf + r->bytes);
  }
  EXPECT_EQ(got, (Bytes{'a', 'b', 'c'}));
  ::close(writer);
  bool ended = false;
  // The close may take more than one step to show, so empty steps are accepted until `ended` is
  // set, but none may carry further bytes.
  for (int i = 0; i < 50 && !ended; ++i) {
    auto r = source->next_chunk(buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, 0u);
    ended = r->ended;
  }
  EXPECT_TRUE(ended);
}

TEST(ReplaySource, UnreadableFileIsSystemError) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {"missing", dir.file("nope.log"), "No such file or directory"},
      {"a directory", dir.path().string(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = ReplaySource::load(c.path, 115200, 100);
    ASSERT_FALSE(source);
    EXPECT_NE(source.error().message().find(c.error), std::string::npos)
        << source.error().message();
  }
}

}  // namespace
}  // namespace tervald

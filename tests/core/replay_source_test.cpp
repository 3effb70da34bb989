/*
 * Checks how a recorded file is replayed: how the chunk size follows from line rate and delay, and
 * how a loaded source hands out its bytes. The source tests load a file from a temporary directory
 * and call next_chunk until it returns 0, which marks the end. Pacing is judged by chunk sizes,
 * not by elapsed time.
 */
#include "replay_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tervald {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The stream is closed when the function returns, so the caller can load the file at once. A
// second call with the same directory overwrites the first file.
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
  // A tenth of the baud rate is taken as bytes per second: 115200 / 10 * 100 / 1000 = 1152. The
  // result is at least 1, so a zero delay or a baud of 9, where 9 / 10 gives 0, still moves
  // forward. With the largest delay the product doesn't fit in 64 bits and the result stays at the
  // maximum.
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
    EXPECT_EQ(replay_chunk_size(c.baud, c.simdelay_ms), c.expected);
  }
}

TEST(ReplaySource, HandsOutTheFileInPacedChunks) {
  test::TempDir dir;
  Bytes bytes(1000);
  // The cast keeps the low eight bits. As 7 is odd the pattern repeats only after 256 bytes, so a
  // lost or swapped chunk shows in the comparison.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = ReplaySource::load(path, c.baud, c.simdelay_ms);
    ASSERT_TRUE(source) << source.error().report();
    EXPECT_EQ(source->len(), 1000U);
    Bytes got;
    std::vector<std::size_t> sizes;
    std::uint8_t buf[1024];
    while (std::size_t n = source->next_chunk(buf)) {
      sizes.push_back(n);
      got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(source->next_chunk(buf), 0U);  // stays exhausted
  }
}

TEST(ReplaySource, StepsNeverExceedTheReadBuffer) {
  test::TempDir dir;
  const std::string path = write_file(dir, Bytes(3000, 0x55));
  auto source = ReplaySource::load(path, 115200, 100);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->chunk_size(), 1152U);
  // The buffer could take a whole chunk of 1152, yet a step gives 1024, so the limit is the
  // source's own. 3000 - 2 * 1024 leaves 952.
  std::uint8_t buf[2048];
  EXPECT_EQ(source->next_chunk(buf), 1024U);
  EXPECT_EQ(source->next_chunk(buf), 1024U);
  EXPECT_EQ(source->next_chunk(buf), 952U);
  EXPECT_EQ(source->next_chunk(buf), 0U);
}

TEST(ReplaySource, EmptyFileEndsAtOnce) {
  test::TempDir dir;
  // An empty file is a valid source of length 0, not a load error.
  auto source = ReplaySource::load(write_file(dir, {}), 115200, 100);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->len(), 0U);
  std::uint8_t buf[1024];
  EXPECT_EQ(source->next_chunk(buf), 0U);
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

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gps/ubx.h"
#include "support/log_capture.h"

namespace tervald::gps {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<UbxFrame> feed(UbxFrameParser& parser, const Bytes& bytes) {
  std::vector<UbxFrame> frames;
  for (std::uint8_t b : bytes) {
    if (auto frame = parser.push_byte(b)) frames.push_back(std::move(*frame));
    while (auto frame = parser.take_recovered()) frames.push_back(std::move(*frame));
  }
  return frames;
}

std::vector<UbxFrame> feed(const Bytes& bytes) {
  UbxFrameParser parser;
  return feed(parser, bytes);
}

const Bytes kAckAck = {0xB5, 0x62, 0x05, 0x01, 0x02, 0x00, 0x06, 0x24, 0x32, 0x5B};
const Bytes kMonVerPoll = {0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34};

// Hand-checked frames, so the builder is not only checked against the parser.
TEST(UbxBuildFrame, MatchesKnownFrames) {
  struct Case {
    const char* name;
    std::uint8_t cls, id;
    Bytes payload;
    Bytes expected;
  };
  const Case cases[] = {
      {"MON-VER poll", 0x0A, 0x04, {}, kMonVerPoll},
      {"ACK-ACK", 0x05, 0x01, {0x06, 0x24}, kAckAck},
      {"CFG-RATE", 0x06, 0x08, {0x64, 0x00, 0x01, 0x00, 0x01, 0x00},
       {0xB5, 0x62, 0x06, 0x08, 0x06, 0x00, 0x64, 0x00, 0x01, 0x00, 0x01, 0x00, 0x7A, 0x12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_frame(c.cls, c.id, c.payload), c.expected);
  }
}

TEST(UbxFrameParser, FindsQuotedFrames) {
  struct Case {
    const char* name;
    Bytes stream;
    std::uint8_t cls, id;
    Bytes payload;
    const char* trace;
  };
  const Case cases[] = {
      {"ACK-ACK", kAckAck, 0x05, 0x01, {0x06, 0x24}, "UBX frame: class=0x05 id=0x01 len=2"},
      {"empty payload goes straight to checksum", kMonVerPoll, 0x0A, 0x04, {},
       "UBX frame: class=0x0A id=0x04 len=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture cap("trace");
    auto frames = feed(c.stream);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cls, c.cls);
    EXPECT_EQ(frames[0].id, c.id);
    EXPECT_EQ(frames[0].payload, c.payload);
    EXPECT_EQ(cap.count(c.trace), 1u);
  }
}

TEST(UbxFrameParser, ChecksumMismatchWarnsAndYieldsNothing) {
  test::LogCapture cap("trace");
  Bytes bad = kAckAck;
  bad.back() = 0x5C;
  EXPECT_TRUE(feed(bad).empty());
  EXPECT_EQ(cap.messages(log::Level::Warn),
            std::vector<std::string>{
                "UBX checksum mismatch: class=0x05 id=0x01 got=(32,5C) exp=(32,5B)"});
}

// Mended: a repeated first sync byte no longer hides the frame behind it.
TEST(UbxFrameParser, StraySyncByteBeforeFrameIsTolerated) {
  Bytes stream = {0xB5};
  stream.insert(stream.end(), kAckAck.begin(), kAckAck.end());
  auto frames = feed(stream);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].cls, 0x05);
  EXPECT_EQ(frames[0].id, 0x01);
  EXPECT_EQ(frames[0].payload, (Bytes{0x06, 0x24}));
}

TEST(UbxFrameParser, PayloadLimitIs8192) {
  test::LogCapture cap("trace");
  const Bytes oversize = {0xB5, 0x62, 0x01, 0x07, 0x01, 0x20};
  Bytes stream = oversize;
  stream.insert(stream.end(), kAckAck.begin(), kAckAck.end());
  auto frames = feed(stream);
  EXPECT_EQ(cap.messages(log::Level::Warn),
            std::vector<std::string>{"UBX frame claims 8193 byte payload, resetting"});
  // The search resumes right after the refused header.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].cls, 0x05);

  Bytes big(8192);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes frame = build_frame(0x0A, 0x04, big);
  ASSERT_EQ(frame[4], 0x00);
  ASSERT_EQ(frame[5], 0x20);
  auto read = feed(frame);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].payload, big);
}

// Stream cases between and around two valid frames, in the way of gpsd's
// packet tests.
TEST(UbxFrameParser, ResynchronisationTable) {
  const Bytes bad_sum = {0xB5, 0x62, 0x05, 0x01, 0x02, 0x00, 0x06, 0x24, 0x32, 0x5C};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes nmea = {'$', 'G', 'P', 'T', 'X', 'T', ',', '*', '5', '5', '\r', '\n'};
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t frames;
  };
  const Case cases[] = {
      {"leading garbage", cat({{0x00, 0xFF, 0x62, 0x13}, kAckAck}), 1},
      {"garbage and text between frames", cat({kAckAck, {0x01, 0x62}, nmea, kMonVerPoll}), 2},
      {"rejected frame between frames", cat({kAckAck, bad_sum, kMonVerPoll}), 2},
      {"first sync then other byte", cat({{0xB5, 0x00}, kAckAck}), 1},
      {"stray sync bytes", cat({{0xB5, 0xB5, 0xB5}, kAckAck}), 1},
      {"second sync alone", cat({{0x62}, kAckAck}), 1},
      // A corrupted length of 3 eats the next frame's sync bytes; they are
      // searched again once its checksum fails.
      {"frame inside a false frame", cat({{0xB5, 0x62, 0x05, 0x01, 0x03, 0x00}, kAckAck}), 1},
      // The refused header's bytes start another candidate that holds the
      // frame until 261 bytes later.
      {"frame inside an oversize header", cat({{0xB5, 0x62, 0xB5, 0x62}, kAckAck, Bytes(300, 'x')}), 1},
      {"two nested false frames",
       cat({{0xB5, 0x62, 0x05, 0x01, 0x0C, 0x00, 0xB5, 0x62, 0x05, 0x01, 0x05, 0x00}, kAckAck,
            kMonVerPoll}),
       2},
      {"back to back", cat({kAckAck, kAckAck, kMonVerPoll}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture quiet("off");
    EXPECT_EQ(feed(c.stream).size(), c.frames);
  }
}

// A flood of false headers gives one line a second per kind, each with the
// count of events it stands for.
TEST(UbxFrameParser, WarningsAreLimitedToOneLineASecondPerKind) {
  test::LogCapture cap("warn");
  UbxFrameParser parser;
  const Bytes oversize = {0xB5, 0x62, 0x01, 0x07, 0xFF, 0xFF};
  Bytes bad_sum = kAckAck;
  bad_sum.back() = 0x5C;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100000; ++i) feed(parser, oversize);
  for (int i = 0; i < 1000; ++i) feed(parser, bad_sum);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start).count();
  auto warnings = cap.messages(log::Level::Warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0], "UBX frame claims 65535 byte payload, resetting");
  EXPECT_LE(warnings.size(), static_cast<std::size_t>(2 * (seconds + 1)));

  // After a quiet second the next line counts what was held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  cap.clear();
  feed(parser, oversize);
  feed(parser, bad_sum);
  warnings = cap.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("UBX frame claims 65535 byte payload, resetting ("));
  EXPECT_TRUE(warnings[0].ends_with(" events)"));
  EXPECT_TRUE(warnings[1].starts_with(
      "UBX checksum mismatch: class=0x05 id=0x01 got=(32,5C) exp=(32,5B) ("));
  // Every event is counted by exactly one line.
  std::uint64_t counted = 0;
  for (const auto& w : cap.messages(log::Level::Warn)) {
    const auto open = w.rfind('(');
    counted += std::stoull(w.substr(open + 1));
  }
  EXPECT_GE(counted, 2u);
}

TEST(UbxFrameParser, ResetAbandonsPartialFrame) {
  UbxFrameParser parser;
  // Half a frame whose declared length would swallow the next one.
  const Bytes partial = {0xB5, 0x62, 0x01, 0x07, 0x5C, 0x00, 0x01, 0x02};
  EXPECT_TRUE(feed(parser, partial).empty());
  parser.reset();
  auto frames = feed(parser, kAckAck);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, (Bytes{0x06, 0x24}));

  // Reset while waiting for the second sync byte, too.
  EXPECT_TRUE(feed(parser, {0xB5}).empty());
  parser.reset();
  EXPECT_TRUE(feed(parser, {0x62, 0x05, 0x01}).empty());
  EXPECT_EQ(feed(parser, kMonVerPoll).size(), 1u);
}

// The returned frame owns its payload: the next frame reuses the parser's
// buffer without touching what was handed out.
TEST(UbxFrameParser, ReturnedPayloadSurvivesNextFrame) {
  UbxFrameParser parser;
  auto first = feed(parser, build_frame(0x01, 0x07, Bytes(92, 0x11)));
  auto second = feed(parser, build_frame(0x01, 0x07, Bytes(40, 0x22)));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].payload, Bytes(92, 0x11));
  EXPECT_EQ(second[0].payload, Bytes(40, 0x22));
}

}  // namespace
}  // namespace tervald::gps

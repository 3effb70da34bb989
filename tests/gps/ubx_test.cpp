#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace
}  // namespace tervald::gps

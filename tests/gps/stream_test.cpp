// Whole streams through the stream decoder the capture loop uses (the frame
// finder first, the line buffer for every byte that did not complete a
// frame), with sentence parsing for each line (as in NMEA fallback mode).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gps/nav_pvt.h"
#include "gps/nav_pvt_payload.h"
#include "gps/nmea.h"
#include "gps/stream_decoder.h"
#include "gps/ubx.h"
#include "support/log_capture.h"

namespace tervald::gps {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Decoded {
  std::vector<GpsFix> fixes;
  std::vector<UbxFrame> other_frames;  // frames other than NAV-PVT
  std::size_t nav_pvt = 0;
  std::size_t gga = 0;
  std::size_t rmc = 0;
  std::size_t lines = 0;  // non-empty lines
};

// The shipped decoder, with what it hands on collected.
class Collector {
 public:
  void feed(std::span<const std::uint8_t> chunk) {
    for (std::uint8_t byte : chunk) {
      decoder_.push_byte(
          byte, [this](const UbxFrame& frame) { handle(frame); },
          [this](std::string_view line) { handle(line); });
    }
  }
  // The end of the stream: frames held in an unfinished false frame.
  void finish() {
    decoder_.finish([this](const UbxFrame& frame) { handle(frame); });
  }
  void reset() { decoder_.reset(); }
  const Decoded& out() const { return out_; }

 private:
  void handle(const UbxFrame& frame) {
    if (frame.cls != kNavPvtClass || frame.id != kNavPvtId) {
      out_.other_frames.push_back(frame);
      return;
    }
    auto pvt = parse_nav_pvt(frame.payload);
    if (!pvt) return;
    ++out_.nav_pvt;
    if (pvt->fixType != 0) out_.fixes.push_back(fix_from_nav_pvt(*pvt, 0.0, "rx"));
  }
  void handle(std::string_view line) {
    if (line.empty()) return;
    ++out_.lines;
    const NmeaSentence s = parse_nmea_sentence(line);
    if (const auto* gga = std::get_if<GgaSentence>(&s)) {
      ++out_.gga;
      if (gga_is_fix(*gga)) out_.fixes.push_back(fix_from_gga(*gga, 0.0, "rx"));
    } else if (std::holds_alternative<RmcSentence>(s)) {
      ++out_.rmc;
    }
  }

  StreamDecoder decoder_;
  Decoded out_;
};

Decoded decode_chunked(const Bytes& stream, std::vector<std::size_t> cuts) {
  Collector d;
  std::size_t at = 0;
  cuts.push_back(stream.size());
  for (std::size_t cut : cuts) {
    d.feed(std::span(stream).subspan(at, cut - at));
    at = cut;
  }
  d.finish();
  return d.out();
}

void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }
void append(Bytes& to, std::string_view text) { to.insert(to.end(), text.begin(), text.end()); }

// What a fix says about where it came from, enough to tell fixes apart.
std::string describe(const GpsFix& f) {
  return f.protocol + " " + std::to_string(f.lat) + " " + std::to_string(f.lon) + " " +
         std::to_string(f.fixqual) + (f.crc ? " crc" : "");
}

std::vector<std::string> describe(const std::vector<GpsFix>& fixes) {
  std::vector<std::string> out;
  for (const auto& f : fixes) out.push_back(describe(f));
  return out;
}

TEST(GpsStream, MixedStreamGivesSameFixesHoweverSplit) {
  test::PvtWire first;
  test::PvtWire second;
  second.lat = -339000000;
  second.fixType = 2;
  second.flags = 0;
  test::PvtWire no_fix;
  no_fix.fixType = 0;
  const Bytes pvt1 = build_frame(kNavPvtClass, kNavPvtId, test::nav_pvt_payload(first));
  const Bytes pvt2 = build_frame(kNavPvtClass, kNavPvtId, test::nav_pvt_payload(second));
  Bytes corrupted = pvt1;
  corrupted[30] ^= 0x40;

  Bytes s;
  append(s, "\x00\xFF garbage \xB5\x13");
  append(s, pvt1);
  append(s, "$GPGGA,123519,5230.7500,N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,*7B\r\n");
  append(s, "$GNRMC,204221.00,A,4624.27601,N,11701.24518,W,0.045,,240324,,,A*73\r\n");
  append(s, "$GPGSV,2,1,08,06,65,086,24,12,,,28,20,08,158,31,22,17,120,31*45\r\n");
  append(s, corrupted);
  append(s, build_frame(0x05, 0x01, Bytes{0x06, 0x24}));
  append(s, Bytes{0xB5, 0x62, 0x01, 0x07, 0xFF, 0xFF});  // oversize length
  append(s, build_frame(kNavPvtClass, kNavPvtId, test::nav_pvt_payload(no_fix)));
  append(s, "$GNGGA,123519,3345.1200,S,07040.2400,W,2,09,0.9,48.2,M,39.1,M,,*00\r\n");
  append(s, "$GPGGA,001901.00,,,,,0,00,99.99,,,,,,*6F\r\n");
  append(s, Bytes{0xB5});  // stray sync byte right before a frame
  append(s, pvt2);
  append(s, "$GPGGA,123519,5230.7500,N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,*7B\r\n");

  test::LogCapture quiet("off");
  const Decoded whole = decode_chunked(s, {});
  const std::vector<std::string> expected = {
      "ubx 52.512500 13.425000 3 crc",     "nmea 52.512500 13.375000 1 crc",
      "nmea -33.752000 -70.670667 2",      "ubx -33.900000 13.425000 2",
      "nmea 52.512500 13.375000 1 crc",
  };
  ASSERT_EQ(describe(whole.fixes), expected);
  EXPECT_EQ(whole.nav_pvt, 3u);
  EXPECT_EQ(whole.gga, 3u);
  EXPECT_EQ(whole.rmc, 1u);
  ASSERT_EQ(whole.other_frames.size(), 1u);
  EXPECT_EQ(whole.other_frames[0].cls, 0x05);

  for (std::size_t cut = 0; cut <= s.size(); ++cut) {
    SCOPED_TRACE("one cut at " + std::to_string(cut));
    ASSERT_EQ(describe(decode_chunked(s, {cut}).fixes), expected);
  }
  for (std::size_t size = 1; size <= 97; ++size) {
    SCOPED_TRACE("chunks of " + std::to_string(size));
    std::vector<std::size_t> cuts;
    for (std::size_t at = size; at < s.size(); at += size) cuts.push_back(at);
    ASSERT_EQ(describe(decode_chunked(s, cuts).fixes), expected);
  }
}

// Ten epochs of NAV-PVT followed by GGA, each with its own position. The
// corruption table below damages one place and expects every frame and line
// back, except a frame whose own bytes were damaged.
struct Epochs {
  Bytes stream;
  std::vector<std::size_t> frame_at;  // offset of each NAV-PVT frame
  std::vector<std::string> fixes;     // describe() of every fix, stream order
};

Epochs make_epochs() {
  Epochs e;
  for (int k = 0; k < 10; ++k) {
    test::PvtWire w;
    w.lat = 525000000 + k * 10000;
    // Sync bytes and a whole NAV-PVT header inside the payload (hAcc, vAcc).
    w.hAcc = 0x0701'62B5;
    w.vAcc = 0x0000'005C;
    e.frame_at.push_back(e.stream.size());
    append(e.stream, build_frame(kNavPvtClass, kNavPvtId, test::nav_pvt_payload(w)));
    e.fixes.push_back(describe(fix_from_nav_pvt(*parse_nav_pvt(test::nav_pvt_payload(w)), 0, "rx")));
    std::string body = fmt::format("GPGGA,1200{:02d},5230.{:04d},N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,", k, k);
    std::uint8_t x = 0;
    for (char c : body) x ^= static_cast<std::uint8_t>(c);
    const std::string line = fmt::format("${}*{:02X}\r\n", body, x);
    append(e.stream, line);
    const NmeaSentence parsed = parse_nmea_sentence(line.substr(0, line.size() - 2));
    e.fixes.push_back(describe(fix_from_gga(std::get<GgaSentence>(parsed), 0, "rx")));
  }
  return e;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(GpsStream, FalseFramesCostOnlyTheFramesTheyDamage) {
  const Epochs base = make_epochs();
  struct Case {
    std::string name;
    Bytes stream;
    std::size_t lost_frame;  // index of the damaged frame, or 99
  };
  std::vector<Case> cases;
  // A false NAV-PVT header in front of the third epoch, with each kind of
  // length: shorter than a frame, a frame's, across many epochs, the limit,
  // beyond it.
  for (const std::uint16_t length : {0, 1, 2, 91, 92, 93, 400, 0x1F40, 8192, 8193, 0xFFFF}) {
    Bytes s = base.stream;
    const Bytes header = {0xB5, 0x62, 0x01, 0x07, static_cast<std::uint8_t>(length & 0xFF),
                          static_cast<std::uint8_t>(length >> 8)};
    s.insert(s.begin() + static_cast<std::ptrdiff_t>(base.frame_at[2]), header.begin(), header.end());
    cases.push_back({"false header, length " + std::to_string(length), s, 99});
  }
  // One bit flipped in the fourth frame's length (both bytes) or class.
  for (int bit = 0; bit < 16; ++bit) {
    Bytes s = base.stream;
    s[base.frame_at[3] + 4 + static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    cases.push_back({"length bit " + std::to_string(bit), s, 3});
  }
  for (int bit = 0; bit < 8; ++bit) {
    Bytes s = base.stream;
    s[base.frame_at[3] + 2] ^= static_cast<std::uint8_t>(1 << bit);
    cases.push_back({"class bit " + std::to_string(bit), s, 3});
  }
  // A lone sync pair and a truncated frame in front of an epoch.
  {
    Bytes s = base.stream;
    const Bytes junk = {0xB5, 0x62, 0xB5, 0x62, 0x01};
    s.insert(s.begin() + static_cast<std::ptrdiff_t>(base.frame_at[5]), junk.begin(), junk.end());
    cases.push_back({"sync pairs before a frame", s, 99});
  }
  cases.push_back({"clean, sync bytes inside every payload", base.stream, 99});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture quiet("off");
    std::vector<std::string> expected = base.fixes;
    if (c.lost_frame != 99) expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(2 * c.lost_frame));
    Collector d;
    d.feed(c.stream);
    d.finish();
    EXPECT_EQ(sorted(describe(d.out().fixes)), sorted(expected));
    EXPECT_EQ(d.out().gga, 10u);
    EXPECT_TRUE(d.out().other_frames.empty());
    // Chunk boundaries change nothing.
    std::vector<std::size_t> cuts;
    for (std::size_t at = 7; at < c.stream.size(); at += 61) cuts.push_back(at);
    EXPECT_EQ(sorted(describe(decode_chunked(c.stream, cuts).fixes)), sorted(expected));
  }
}

Bytes read_recording(const std::string& name) {
  const std::string path = std::string(TERVALD_TEST_DATA_DIR) + "/receivers/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t count_text(const Bytes& data, std::string_view text) {
  std::size_t n = 0;
  const std::string_view all(reinterpret_cast<const char*>(data.data()), data.size());
  for (auto at = all.find(text); at != std::string_view::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

bool payload_has(const UbxFrame& f, std::string_view text) {
  const std::string_view p(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
  return p.find(text) != std::string_view::npos;
}

// Counts as the recordings' README gives them for a correct decoder.
TEST(GpsStream, RealRecordings) {
  struct Case {
    const char* file;
    std::size_t nav_pvt, monver, gga_lines, gga, fixes;
  };
  const Case cases[] = {
      {"m8-navpvt-gga-monver.log", 7, 4, 4, 4, 11},
      {"m9-nmea-only.log", 0, 0, 61, 61, 61},
      {"u5-nmea-no-fix.log", 0, 0, 9, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    test::LogCapture cap("warn");
    const Bytes data = read_recording(c.file);
    ASSERT_FALSE(data.empty());
    Collector d;
    d.feed(data);
    const Decoded& out = d.out();
    EXPECT_EQ(out.nav_pvt, c.nav_pvt);
    std::size_t monver = 0;
    for (const auto& f : out.other_frames) {
      if (f.cls == 0x0A && f.id == 0x04) {
        ++monver;
        EXPECT_TRUE(payload_has(f, "PROTVER=18.00"));
      }
    }
    EXPECT_EQ(monver, c.monver);
    EXPECT_EQ(count_text(data, "GGA,"), c.gga_lines);
    EXPECT_EQ(out.gga, c.gga);
    EXPECT_EQ(out.fixes.size(), c.fixes);
    for (const auto& f : out.fixes) {
      EXPECT_TRUE(f.crc) << describe(f);
      if (f.protocol == "ubx") {
        EXPECT_EQ(f.fixqual, 3u);
      }
    }
    // Real receivers' frames all carry good checksums.
    EXPECT_TRUE(cap.messages(log::Level::Warn).empty());
  }
}

// The recording ends inside a frame: that frame yields nothing, and a parser
// reset (as after a failed read) is ready for the next one.
TEST(GpsStream, FrameCutOffAtEndOfRecording) {
  const Bytes data = read_recording("m8-navpvt-gga-monver.log");
  Collector d;
  d.feed(data);
  const std::size_t frames = d.out().nav_pvt + d.out().other_frames.size();
  const Bytes ack = build_frame(0x05, 0x01, Bytes{0x06, 0x24});
  d.reset();
  d.feed(ack);
  EXPECT_EQ(d.out().nav_pvt + d.out().other_frames.size(), frames + 1);

  // Cut anywhere, the recording never yields more than in full.
  for (std::size_t cut = 0; cut < data.size(); cut += 97) {
    Collector part;
    part.feed(std::span(data).first(cut));
    EXPECT_LE(part.out().fixes.size(), 11u);
  }
}

TEST(GpsStream, MonVerRepliesOfSixReceivers) {
  test::LogCapture cap("warn");
  Collector d;
  d.feed(read_recording("monver-replies.ubx"));
  const char* versions[] = {"PROTVER 16.00", "PROTVER=18.00", "PROTVER=32.01",
                            "PROTVER=27.31", "PROTVER=27.50", "PROTVER=33.40"};
  ASSERT_EQ(d.out().other_frames.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(versions[i]);
    EXPECT_EQ(d.out().other_frames[i].cls, 0x0A);
    EXPECT_EQ(d.out().other_frames[i].id, 0x04);
    EXPECT_TRUE(payload_has(d.out().other_frames[i], versions[i]));
  }
  EXPECT_TRUE(cap.messages(log::Level::Warn).empty());
}

}  // namespace
}  // namespace tervald::gps

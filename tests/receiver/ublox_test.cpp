/*
 * Checks receiver detection and configuration, from reading a version reply to the lines logged.
 * The parsing, formatting and naming functions are called directly on hand-built values; the other
 * tests go through a GpsPort opened on the terminal of a FakeReceiver, whose own thread answers as
 * the test has told it. Answers must therefore be set before the call under test. The tests then
 * compare the returned result, the raw bytes that the fake received, the Core log lines and
 * sometimes the time taken. A refusal or a timeout is a normal result; an error stands for a
 * failing port.
 */
#include "receiver/ublox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gps/ubx.h"
#include "support/fake_receiver.h"
#include "support/log_capture.h"

namespace tervald {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::FakeReceiver;
using Reply = FakeReceiver::CfgReply;

// The frames as the receiver must see them, written out by hand.
const Bytes kMonVerPoll = {0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34};
// The length field 0x24 asks for 36 payload bytes: the three written out and 33 zeros. The last
// two bytes are the checksum over class, id, length and payload (the first is their plain sum,
// here 0x56), so changing a byte means recomputing both.
const Bytes kCfgNav5 = [] {
  Bytes f = {0xB5, 0x62, 0x06, 0x24, 0x24, 0x00, 0x01, 0x00, 0x07};
  f.insert(f.end(), 33, 0x00);
  f.insert(f.end(), {0x56, 0xD6});
  return f;
}();
// The payload starts with the measurement period, low byte first: 0x0064 = 100 ms, the 10Hz of the
// log line.
const Bytes kCfgRate = {0xB5, 0x62, 0x06, 0x08, 0x06, 0x00, 0x64,
                        0x00, 0x01, 0x00, 0x01, 0x00, 0x7A, 0x12};
// After the class and id of NAV-PVT come six output rates, one per port of the receiver. Only the
// fourth, USB, is 1.
const Bytes kCfgMsg = {0xB5, 0x62, 0x06, 0x01, 0x08, 0x00, 0x01, 0x07,
                       0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x18, 0xDF};
// The length 0x14 = 20 covers a 4-byte header and three items of 5, 6 and 5 bytes. Each item is a
// 4-byte key, low byte first, and its value: 07, 64 00 and 01, the same settings that the three M8
// frames carry.
const Bytes kCfgValset = {0xB5, 0x62, 0x06, 0x8A, 0x14, 0x00, 0x00, 0x03, 0x00, 0x00,
                          0x21, 0x00, 0x11, 0x20, 0x07, 0x01, 0x00, 0x21, 0x30, 0x64,
                          0x00, 0x09, 0x00, 0x91, 0x20, 0x01, 0x71, 0x6A};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 92 is the payload length of NAV-PVT. The content is filler, since these tests need only a
// well-formed frame that nobody asked for.
Bytes nav_pvt_frame() {
  return gps::build_frame(0x01, 0x07, Bytes(92, 0x11));
}
Bytes nmea_text() {
  const std::string s = "$GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
  return Bytes(s.begin(), s.end());
}

// Everything the daemon core logged, as "I text" / "W text".
std::vector<std::string> core_lines(const test::LogCapture& cap) {
  // Events of other targets are dropped, so port or library messages can't disturb an exact
  // comparison. A Core event at a level other than Info or Warn gets "? " and makes the comparison
  // fail instead of going unnoticed.
  std::vector<std::string> out;
  for (const auto& e : cap.events()) {
    if (e.target != log::Target::Core) continue;
    out.push_back((e.level == log::Level::Warn   ? "W "
                   : e.level == log::Level::Info ? "I "
                                                 : "? ") +
                  e.message);
  }
  return out;
}

// Rebuilds the bytes from the parsed fields, so the result holds complete frames only; stray bytes
// between frames show up in received() but not here.
Bytes frames_bytes(const std::vector<gps::UbxFrame>& frames) {
  Bytes out;
  for (const auto& f : frames) {
    const Bytes b = gps::build_frame(f.cls, f.id, f.payload);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Lays out a MON-VER payload: 40 zero bytes for the software and hardware versions, then one
// NUL-padded slot per text. Longer text is cut at `slot_size`. One slot gives 40 + 30 = 70 bytes,
// the shortest payload that can hold a PROTVER.
Bytes slot_payload(std::initializer_list<std::string> slots, std::size_t slot_size = 30) {
  Bytes p(40, 0);
  for (const auto& s : slots) {
    Bytes slot(slot_size, 0);
    std::copy_n(s.begin(), std::min(s.size(), slot_size), slot.begin());
    p.insert(p.end(), slot.begin(), slot.end());
  }
  return p;
}

TEST(MonverProtocolVersion, ReadsTheLastProtverSlot) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<float> expected;
  };
  // Appended by hand because slot_payload() pads with NUL, and this slot must be filled with
  // spaces to its end.
  Bytes space_padded = slot_payload({"FWVER=SPG 3.01"});
  const std::string spaced = "  PROTVER= 18.00              ";  // 30 bytes, no NUL
  space_padded.insert(space_padded.end(), spaced.begin(), spaced.end());
  // One byte less than the 70 that a single full slot needs.
  Bytes short_payload = slot_payload({"PROTVER=18.00"});
  short_payload.pop_back();
  // 100 bytes cut to 99 leave 29 for the second slot. An incomplete slot doesn't count, so the
  // answer comes from the first one, 18.00.
  Bytes partial_last = slot_payload({"PROTVER=18.00", "PROTVER=32.01"});
  partial_last.resize(partial_last.size() - 1);
  // The text sits in the first 40 bytes and an empty slot follows, which makes 70 bytes. The
  // payload thus passes the length limit and the missing result can only come from where the text
  // stands.
  Bytes version_in_sw_field(40, 0);
  const std::string sw = "PROTVER=18.00";
  std::copy(sw.begin(), sw.end(), version_in_sw_field.begin());
  version_in_sw_field.insert(version_in_sw_field.end(), 30, 0);

  // Two kinds of bad last slot differ. One that names PROTVER but has no readable number
  // ("18.00a") gives no version, even though an earlier slot was good. One that isn't valid UTF-8
  // is passed over as if absent, so the earlier 18.00 counts. The slot with an inner NUL needs the
  // explicit length 15, or the string would end at 13 characters.
  const Case cases[] = {
      {"NUL-padded slot", slot_payload({"FWVER=SPG 3.01", "PROTVER=18.00"}), 18.0F},
      {"space-padded slot, spaces around the number", space_padded, 18.0F},
      {"tab and no-break space around", slot_payload({"\xC2\xA0PROTVER=\t32.01\t"}), 32.01F},
      {"exactly 70 bytes", slot_payload({"PROTVER=27.00"}), 27.0F},
      {"old form with a space", slot_payload({"PROTVER 15.00"}), std::nullopt},
      {"no PROTVER slot", slot_payload({"FWVER=SPG 3.01", "GPS;GLO"}), std::nullopt},
      {"lower case", slot_payload({"protver=18.00"}), std::nullopt},
      {"last PROTVER wins", slot_payload({"PROTVER=18.00", "PROTVER=32.01"}), 32.01F},
      {"last PROTVER unreadable", slot_payload({"PROTVER=18.00", "PROTVER=18.00a"}), std::nullopt},
      {"empty number", slot_payload({"PROTVER="}), std::nullopt},
      {"invalid UTF-8 slot skipped", slot_payload({"PROTVER=18.00", "PROTVER=32.01\xFF"}), 18.0F},
      {"overlong UTF-8 slot skipped", slot_payload({"PROTVER=18.00", "PROTVER=32.01\xC0\xA0"}),
       18.0F},
      {"NUL before the end is kept", slot_payload({std::string("PROTVER=18.00\0x", 15)}),
       std::nullopt},
      {"slot cut off by the payload end", partial_last, 18.0F},
      {"under 70 bytes", short_payload, std::nullopt},
      {"software version not read", version_in_sw_field, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(monver_protocol_version(c.payload), c.expected);
  }
}

TEST(FormatProtocolVersion, ShortestTextThatReadsBack) {
  struct Case {
    float value;
    const char* expected;
  };
  const Case cases[] = {
      {18.0F, "18"},   {32.01F, "32.01"}, {27.31F, "27.31"},      {27.0F, "27"},
      {33.4F, "33.4"}, {0.1F, "0.1"},     {1e10F, "10000000000"}, {-0.5F, "-0.5"},
  };
  // The text must be short and also give back the same float. Printing 32.01F with the digits of
  // its exact value would pass the second check but not the first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string text = format_protocol_version(c.value);
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(std::stof(text), c.value);
  }
}

// The frames of monver-replies.ubx (recorded from six real receivers).
std::vector<gps::UbxFrame> real_monver_replies() {
  std::ifstream in(TERVALD_TEST_DATA_DIR "/receivers/monver-replies.ubx", std::ios::binary);
  // The empty braces are the end-of-stream iterator. A file that can't be opened yields no bytes
  // and so no frames, which the caller's count check reports.
  const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
  gps::UbxFrameParser parser;
  std::vector<gps::UbxFrame> frames;
  for (std::uint8_t b : bytes) {
    // The parser returns a frame on the byte that completes it and nothing on the others.
    if (auto f = parser.push_byte(b)) frames.push_back(std::move(*f));
  }
  return frames;
}

// Gives each test its own fake receiver, an open port on it and a log capture.
class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so tests may use *port_ unchecked.
    auto port = GpsPort::open(fake_.slave_path(), 115200);
    ASSERT_TRUE(port) << port.error().report();
    port_.emplace(std::move(*port));
  }

  // Declared before port_, so it is built first, giving SetUp() a path to open, and destroyed
  // after the port has been closed.
  FakeReceiver fake_;
  std::optional<GpsPort> port_;
  test::LogCapture cap_{"trace"};
};

TEST_F(ReceiverTest, RealMonverRepliesDecideTheType) {
  struct Case {
    const char* name;
    ReceiverType type;
    float version;
  };
  const Case cases[] = {
      {"LEA-M8F, PROTVER 16.00 (old form)", ReceiverType::Unknown, 0.0F},
      {"u-blox 8, PROTVER=18.00", ReceiverType::M8, 18.0F},
      {"NEO-M9N, PROTVER=32.01", ReceiverType::M9, 32.01F},
      {"ZED-F9P, PROTVER=27.31", ReceiverType::M9, 27.31F},
      {"ZED-F9P, PROTVER=27.50", ReceiverType::M9, 27.5F},
      {"ZED-F9R, PROTVER=33.40", ReceiverType::M9, 33.4F},
  };
  const auto replies = real_monver_replies();
  // The cases follow the order of the frames in the recording. The equal counts also keep the
  // index below inside both.
  ASSERT_EQ(replies.size(), std::size(cases));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    fake_.answer_monver(replies[i].payload);
    auto detected = detect_receiver(*port_);
    ASSERT_TRUE(detected) << detected.error().report();
    EXPECT_EQ(detected->type, cases[i].type);
    // An Unknown receiver has no version to compare; the 0.0F in its row is a filler.
    if (cases[i].type != ReceiverType::Unknown) {
      EXPECT_EQ(detected->protocol_version, cases[i].version);
    }
  }
}

// Unasked NAV-PVT and NMEA output runs throughout, as a live receiver's does.
TEST_F(ReceiverTest, M8IsConfiguredWithThreeFrames) {
  fake_.answer_monver_with("PROTVER=18.00");
  fake_.answer_cfg_default(Reply::Ack);
  // The output starts before the poll, so every reply has to be picked out of a mixed stream.
  fake_.stream_blocks(5ms, {nav_pvt_frame(), nmea_text()}, true);

  auto configured = detect_and_configure(*port_);
  ASSERT_TRUE(configured) << configured.error().report();
  EXPECT_TRUE(configured->accepted);
  EXPECT_EQ(frames_bytes(fake_.received_frames()),
            concat({kMonVerPoll, kCfgNav5, kCfgRate, kCfgMsg}));
  // The comparison of parsed frames above also proves the checksums of the hand-written constants,
  // since the fake keeps only frames that build_frame() reproduces. This one adds that no byte was
  // sent outside the frames and that the order is right.
  EXPECT_EQ(fake_.received(), concat({kMonVerPoll, kCfgNav5, kCfgRate, kCfgMsg}));
  const std::vector<std::string> expected = {
      "I detecting receiver type...",
      "I detected M8 (protocol 18)",
      "I configuring M8: Airborne <2g, 10Hz, NAV-PVT",
      "I   dynModel = Airborne <2g: OK",
      "I   measRate = 10Hz: OK",
      "I   NAV-PVT on USB: OK",
  };
  EXPECT_EQ(core_lines(cap_), expected);
}

TEST_F(ReceiverTest, M9IsConfiguredWithOneValset) {
  struct Case {
    const char* protver;
    const char* logged;
  };
  const Case cases[] = {{"PROTVER=32.01", "I detected M9 (protocol 32.01)"},
                        {"PROTVER=27.00", "I detected M9 (protocol 27)"}};
  // Set once for both rounds; what the fake received and what was logged is cleared in each, or
  // the second would see the output of the first.
  fake_.answer_cfg_default(Reply::Ack);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protver);
    fake_.answer_monver_with(c.protver);
    fake_.clear_received();
    cap_.clear();
    auto configured = detect_and_configure(*port_);
    ASSERT_TRUE(configured) << configured.error().report();
    EXPECT_TRUE(configured->accepted);
    EXPECT_EQ(fake_.received(), concat({kMonVerPoll, kCfgValset}));
    const std::vector<std::string> expected = {
        "I detecting receiver type...",
        c.logged,
        "I configuring M9: Airborne <2g, 10Hz, NAV-PVT",
        "I M9 configuration accepted",
    };
    EXPECT_EQ(core_lines(cap_), expected);
  }
}

TEST_F(ReceiverTest, M8RefusingRateStopsBeforeMessage) {
  fake_.answer_monver_with("PROTVER=18.00");
  fake_.answer_cfg_default(Reply::Ack);
  // An answer for a single id goes before the default, so 0x24 is still acknowledged and only 0x08
  // is refused.
  fake_.answer_cfg(0x08, Reply::Nak);
  const auto start = std::chrono::steady_clock::now();
  auto configured = detect_and_configure(*port_);
  ASSERT_TRUE(configured) << configured.error().report();
  EXPECT_FALSE(configured->accepted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // a NAK ends the wait at once
  // Nothing more arrives later either.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake_.received(), concat({kMonVerPoll, kCfgNav5, kCfgRate}));
  const std::vector<std::string> expected = {
      "I detecting receiver type...",
      "I detected M8 (protocol 18)",
      "I configuring M8: Airborne <2g, 10Hz, NAV-PVT",
      "I   dynModel = Airborne <2g: OK",
      "W   measRate config failed",
  };
  EXPECT_EQ(core_lines(cap_), expected);
}

// Puts a misleading message in front of the true answer. In the first four cases the two
// contradict each other, so a wait that accepts the wrong message returns the opposite of
// `expected`.
TEST_F(ReceiverTest, OnlyTheAwaitedAcknowledgementEndsTheWait) {
  struct Case {
    const char* name;
    Bytes noise;
    Reply reply;
    bool expected;
  };
  // In the last case the broken frame looks like an acknowledgement of 06 24, but its checksum
  // bytes are 00 00. The real ACK follows directly, so the parser has to find its way back to it.
  const Case cases[] = {
      {"ACK-ACK for CFG-RATE, then NAK", FakeReceiver::ack_frame(0x08, true), Reply::Nak, false},
      {"ACK-NAK for CFG-RATE, then ACK", FakeReceiver::ack_frame(0x08, false), Reply::Ack, true},
      {"ACK-ACK naming class 0x0A, then NAK", gps::build_frame(0x05, 0x01, Bytes{0x0A, 0x24}),
       Reply::Nak, false},
      {"ACK-ACK with a one-byte payload, then NAK", gps::build_frame(0x05, 0x01, Bytes{0x06}),
       Reply::Nak, false},
      {"NAV-PVT, NMEA and a broken frame, then ACK",
       concat({nav_pvt_frame(), nmea_text(),
               Bytes{0xB5, 0x62, 0x05, 0x01, 0x02, 0x00, 0x06, 0x24, 0x00, 0x00}}),
       Reply::Ack, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix and the reply are queued as one block, so the noise is sure to come first.
    fake_.set_reply_prefix(c.noise);
    fake_.answer_cfg(0x24, c.reply);
    auto acked = send_and_wait_ack(*port_, kCfgNav5, 0x24);
    ASSERT_TRUE(acked) << acked.error().report();
    EXPECT_EQ(*acked, c.expected);
  }
}

TEST_F(ReceiverTest, OddMonverRepliesLeaveNmeaMode) {
  struct Case {
    const char* name;
    Bytes payload;
  };
  const Case cases[] = {
      {"PROTVER 15.00", FakeReceiver::monver_payload({"FWVER=SPG 1.00", "PROTVER 15.00"})},
      {"no PROTVER", FakeReceiver::monver_payload({"FWVER=SPG 1.00", "GPS;GLO"})},
      {"only 69 bytes", Bytes(69, 0x20)},
  };
  // Configuration would be accepted if it were sent, so `accepted` can be false here only because
  // detection ended it.
  fake_.answer_cfg_default(Reply::Ack);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.answer_monver(c.payload);
    fake_.clear_received();
    cap_.clear();
    auto configured = detect_and_configure(*port_);
    ASSERT_TRUE(configured) << configured.error().report();
    EXPECT_FALSE(configured->accepted);
    EXPECT_EQ(fake_.received(), kMonVerPoll);  // no configuration sent
    const std::vector<std::string> expected = {"I detecting receiver type...",
                                               "W could not detect receiver type"};
    EXPECT_EQ(core_lines(cap_), expected);
  }
}

TEST_F(ReceiverTest, SilentReceiverIsUnknownAfterTwoSeconds) {
  // The steady NMEA flow matters: bytes that keep arriving must not push the deadline back, which
  // the upper limit below would reveal.
  fake_.stream_blocks(50ms, {nmea_text()}, true);  // NMEA only, no MON-VER reply
  const auto start = std::chrono::steady_clock::now();
  auto detected = detect_receiver(*port_);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(detected) << detected.error().report();
  EXPECT_EQ(detected->type, ReceiverType::Unknown);
  EXPECT_GE(waited, 2000ms);
  EXPECT_LT(waited, 3500ms);
}

// The poll is answered at once and VALSET is not, so nearly all of the measured time is the wait
// for the acknowledgement.
TEST_F(ReceiverTest, UnansweredValsetFailsAfterTwoSeconds) {
  fake_.answer_monver_with("PROTVER=32.01");
  const auto start = std::chrono::steady_clock::now();
  auto configured = detect_and_configure(*port_);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(configured) << configured.error().report();
  EXPECT_FALSE(configured->accepted);
  // The lower limit shows that the full wait was kept. The upper one leaves 1.5 s of slack for a
  // loaded machine.
  EXPECT_GE(waited, 2000ms);
  EXPECT_LT(waited, 3500ms);
  EXPECT_EQ(cap_.count("M9 configuration failed or timed out"), 1U);
}

TEST_F(ReceiverTest, PortErrorsEndDetectionWithContext) {
  // Hung up before the poll: the write fails.
  {
    // A second fake, because the one of the fixture must still be alive for the read case below.
    FakeReceiver gone;
    auto port = GpsPort::open(gone.slave_path(), 115200);
    ASSERT_TRUE(port);
    gone.hang_up();
    auto detected = detect_receiver(*port);
    ASSERT_FALSE(detected);
    EXPECT_EQ(detected.error().message(), "serial port write failed");
  }
  // Hung up while the reply is awaited (well after the flush): the read fails.
  std::thread hang([this] {
    // Once the frame has been counted the poll is known to be written, so the hang-up can't hit
    // the write instead of the read.
    fake_.wait_for_frames(1, 2s);
    std::this_thread::sleep_for(200ms);
    fake_.hang_up();
  });
  auto detected = detect_receiver(*port_);
  // Joined before the assertion: a failing ASSERT returns at once, and destroying a thread that is
  // still joinable ends the whole program.
  hang.join();
  ASSERT_FALSE(detected);
  EXPECT_EQ(detected.error().message(), "serial port read failed");
}

// A configuration-only receiver is named by its module, else its firmware;
// never as an M9.
TEST(ReceiverName, ModuleThenFirmwareNameTheProduct) {
  struct Case {
    ReceiverType type;
    const char* module;
    const char* firmware;
    const char* generation;
    const char* name;
  };
  // "SPG 5.10" is recognised and "SPG 50.0" is not, so the firmware match must not stop at the
  // leading "SPG 5". With both texts empty an M10 gets the neutral name, while an M8 still gets
  // its own.
  const Case cases[] = {
      {ReceiverType::M10, "MAX-M10S", "SPG 5.10", "u-blox M10", "u-blox M10 (MAX-M10S)"},
      {ReceiverType::M10, "", "SPG 5.10", "u-blox M10", "u-blox M10"},
      {ReceiverType::M10, "NEO-F10N", "", "u-blox F10", "u-blox F10 (NEO-F10N)"},
      {ReceiverType::M10, "", "SPGL1L5 6.00", "u-blox F10", "u-blox F10"},
      {ReceiverType::M10, "", "HPG 2.00", "u-blox X20", "u-blox X20"},
      {ReceiverType::M10, "", "", "u-blox receiver", "u-blox receiver"},
      {ReceiverType::M10, "", "SPG 50.0", "u-blox receiver", "u-blox receiver"},
      {ReceiverType::M9, "ZED-F9P", "HPG 1.32", "M9", "u-blox ZED-F9P"},
      {ReceiverType::M8, "", "", "M8", "u-blox M8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.module) + "/" + c.firmware);
    // All rows share one protocol version, so the differences in name come from type, module and
    // firmware alone.
    const DetectedReceiver rx{c.type, 34.1F, c.module, c.firmware};
    EXPECT_EQ(receiver_generation(rx), c.generation);
    EXPECT_EQ(receiver_name(rx), c.name);
  }
}

}  // namespace
}  // namespace tervald

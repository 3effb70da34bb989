// The product models answer as the products do: driven over their
// pseudo-terminal with frames written out by hand.
#include "support/product_receiver.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "gps/ubx.h"

namespace tervald {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::ProductReceiver;
using test::UbxPort;
namespace products = test::products;

// The daemon's side of the line: opens the slave raw at `speed`.
class Line {
 public:
  // O_NONBLOCK lets read_for() poll against its deadline instead of hanging on a quiet line, and
  // O_NOCTTY keeps the slave from becoming the controlling terminal. gtest's fatal ASSERT macros
  // do not compile in a constructor, so after a failed open the run goes on into set_speed(),
  // whose ioctl then fails too.
  Line(const std::string& path, std::uint32_t speed) {
    fd_.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    EXPECT_TRUE(fd_.valid());
    set_speed(speed);
  }
  // termios2 with BOTHER takes the speed as a plain number from c_ispeed and c_ospeed, with no B
  // constant needed. An ASSERT that fails here leaves only this function, not the test that called
  // it.
  void set_speed(std::uint32_t speed) {
    termios2 t{};
    ASSERT_EQ(::ioctl(fd_.get(), TCGETS2, &t), 0);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CLOCAL | CREAD | BOTHER;
    // BOTHER lies inside the CBAUD mask, so this also clears the BOTHER set one line above; the
    // next line has to put it back for the numeric speeds to count.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    t.c_cflag |= BOTHER;
    t.c_ispeed = t.c_ospeed = speed;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ASSERT_EQ(::ioctl(fd_.get(), TCSETS2, &t), 0);
  }
  void write(const Bytes& b) {
    ASSERT_EQ(::write(fd_.get(), b.data(), b.size()), ssize_t(b.size()));
  }
  // Everything that arrives within `d`.
  Bytes read_for(std::chrono::milliseconds d) {
    // Takes the full `d` even when the answer is already in, so a test's waits add up. A read that
    // gives nothing or fails is tried again after 5 ms, so a missing reply shows up as an empty
    // result, not as an error.
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + d;
    std::uint8_t buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n > 0)
        out.insert(out.end(), buf, buf + n);
      else
        std::this_thread::sleep_for(5ms);
    }
    return out;
  }

 private:
  UniqueFd fd_;
};

std::vector<gps::UbxFrame> frames_in(const Bytes& bytes) {
  // The parser lives for this one call, so a frame split between two read_for() results is lost
  // unless the caller joins them first. One byte can release several frames, hence the inner loop.
  gps::UbxFrameParser parser;
  std::vector<gps::UbxFrame> out;
  for (std::uint8_t b : bytes) {
    if (auto f = parser.push_byte(b)) out.push_back(std::move(*f));
    while (auto r = parser.take_recovered()) out.push_back(std::move(*r));
  }
  return out;
}

std::size_t count(const std::vector<gps::UbxFrame>& fs, std::uint8_t cls, std::uint8_t id) {
  std::size_t n = 0;
  for (const auto& f : fs) n += f.cls == cls && f.id == id;
  return n;
}

// ACK-ACK (0x01) or ACK-NAK (0x00) for CFG id `id`, or nullopt when none came.
std::optional<std::uint8_t> ack_for(const std::vector<gps::UbxFrame>& fs, std::uint8_t id) {
  // An acknowledgement's payload is the class and id of the message it answers. The first match
  // wins, so a test that sends the same CFG message twice must read in between to tell the answers
  // apart.
  for (const auto& f : fs) {
    if (f.cls == 0x05 && f.payload.size() == 2 && f.payload[0] == 0x06 && f.payload[1] == id)
      return f.id;
  }
  return std::nullopt;
}

Bytes cfg(std::uint8_t id, const Bytes& payload) {
  return gps::build_frame(0x06, id, payload);
}

Bytes valset(std::uint8_t layers, const std::vector<std::pair<std::uint32_t, Bytes>>& kv) {
  // Version 0, the layer mask, two reserved bytes, then each key followed by its value. The layer
  // bits are 0x01 RAM, 0x02 battery-backed RAM and 0x04 flash. Keys go out low byte first,
  // 0x20110021 as 21 00 11 20; values are copied as they stand, so callers pass them little-endian
  // and in the key's width.
  Bytes p = {0x00, layers, 0x00, 0x00};
  for (const auto& [key, value] : kv) {
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(key >> (8 * i)));
    p.insert(p.end(), value.begin(), value.end());
  }
  return cfg(0x8A, p);
}

TEST(ProductReceiver, FrameBuilderMatchesAFrameWrittenOutByHand) {
  // The daemon's own CFG-VALSET as published, checksum 71 6A: the frames
  // these tests build are checked against it, not against themselves.
  const Bytes by_hand = {0xB5, 0x62, 0x06, 0x8A, 0x14, 0x00, 0x00, 0x03, 0x00, 0x00,
                         0x21, 0x00, 0x11, 0x20, 0x07, 0x01, 0x00, 0x21, 0x30, 0x64,
                         0x00, 0x09, 0x00, 0x91, 0x20, 0x01, 0x71, 0x6A};
  EXPECT_EQ(valset(0x03, {{0x20110021, {0x07}}, {0x30210001, {0x64, 0x00}}, {0x20910009, {0x01}}}),
            by_hand);
}

TEST(ProductReceiver, CatalogueAnswersMonVerWithItsProtocolVersion) {
  struct Case {
    const char* name;
    std::string protver;  // "" for none
  };
  const std::vector<Case> expected = {
      {"M8 on USB", "PROTVER=18.00"},
      {"M8 on UART1", "PROTVER=18.00"},
      {"M9N on USB", "PROTVER=32.01"},
      {"M9N on UART1", "PROTVER=32.01"},
      {"ZED-F9P on UART1", "PROTVER=27.50"},
      {"ZED-F9R on USB", "PROTVER=33.40"},
      {"MAX-M10S at 9600", "PROTVER=34.10"},
      {"MAX-M10S at 38400", "PROTVER=34.10"},
      {"NEO-F10N on UART1", "PROTVER=40.00"},
      {"NMEA receiver at 4800", ""},
      {"acknowledges, never NAV-PVT", "PROTVER=18.00"},
  };
  const auto catalogue = test::receiver_catalogue();
  // One index walks both lists, so a product added to the catalogue needs a row in `expected` at
  // the same position. Unequal lengths stop the test before the loop can read past an end.
  ASSERT_EQ(catalogue.size(), expected.size());
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    SCOPED_TRACE(catalogue[i].name);
    EXPECT_EQ(catalogue[i].name, expected[i].name);
    ProductReceiver rx(catalogue[i].product, catalogue[i].port);
    Line line(rx.slave_path(), catalogue[i].product.uart1_baud);
    line.write({0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34});
    const auto frames = frames_in(line.read_for(300ms));
    if (expected[i].protver.empty()) {
      EXPECT_TRUE(frames.empty());
      continue;
    }
    ASSERT_EQ(count(frames, 0x0A, 0x04), 1u);
    // Built from a range, the string keeps the NUL padding between the version fields and find()
    // searches past it; a C string would stop at the first NUL.
    const std::string text(frames[0].payload.begin(), frames[0].payload.end());
    EXPECT_NE(text.find(expected[i].protver), std::string::npos);
  }
}

TEST(ProductReceiver, ValsetWithAKeyTheProductLacksIsRefusedAsAWhole) {
  // This key comes first in each list. A model that applied keys one by one would already have set
  // dyn_model to 7 when it met the USB key it lacks; the refused cases expect 0.
  const auto dyn = std::pair<std::uint32_t, Bytes>{0x20110021, {0x07}};
  const auto pvt_usb = std::pair<std::uint32_t, Bytes>{0x20910009, {0x01}};
  const auto pvt_uart1 = std::pair<std::uint32_t, Bytes>{0x20910007, {0x01}};
  struct Case {
    const char* name;
    test::ProductModel product;
    std::vector<std::pair<std::uint32_t, Bytes>> keys;
    std::uint8_t answer;
    std::uint8_t dyn_model_after;
  };
  const std::vector<Case> cases = {
      {"M10 with the USB key", products::max_m10s(38400), {dyn, pvt_usb}, 0x00, 0},
      {"M10 without it", products::max_m10s(38400), {dyn, pvt_uart1}, 0x01, 7},
      {"F10 with the USB key", products::neo_f10n(), {dyn, pvt_usb}, 0x00, 0},
      {"M9N with the USB key", products::neo_m9n(), {dyn, pvt_usb}, 0x01, 7},
      {"M8 knows no keys", products::m8(), {dyn}, 0x00, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProductReceiver rx(c.product, UbxPort::Uart1);
    Line line(rx.slave_path(), c.product.uart1_baud);
    line.write(valset(0x03, c.keys));
    EXPECT_EQ(ack_for(frames_in(line.read_for(200ms)), 0x8A), c.answer);
    EXPECT_EQ(rx.config().dyn_model, c.dyn_model_after);
    EXPECT_EQ(rx.record().valset_layers, std::vector<std::uint8_t>{0x03});
  }
}

TEST(ProductReceiver, M10RefusesLegacyMessagesAndAnswersValget) {
  ProductReceiver rx(products::max_m10s(9600), UbxPort::Uart1);
  Line line(rx.slave_path(), 9600);
  // CFG-RATE with 0x0064, 100 ms. The refusal must also leave the period at 1000 ms, which the
  // poll below reads back as E8 03.
  line.write(cfg(0x08, {0x64, 0x00, 0x01, 0x00, 0x01, 0x00}));
  EXPECT_EQ(ack_for(frames_in(line.read_for(200ms)), 0x08), 0x00);
  EXPECT_EQ(rx.config().meas_rate_ms, 1000);

  // Poll CFG-RATE-MEAS and CFG-UART1-BAUDRATE from RAM.
  line.write(cfg(0x8B, {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x21, 0x30, 0x01, 0x00, 0x52, 0x40}));
  const auto frames = frames_in(line.read_for(200ms));
  ASSERT_EQ(count(frames, 0x06, 0x8B), 1u);
  // Each value follows its key in the key's own width: E8 03 is 1000 ms in two bytes, 80 25 00 00
  // is 9600 baud in four. The leading 0x01 marks a reply, where the poll has 0x00.
  EXPECT_EQ(frames[0].payload, (Bytes{0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x21, 0x30, 0xE8, 0x03,
                                      0x01, 0x00, 0x52, 0x40, 0x80, 0x25, 0x00, 0x00}));
  EXPECT_EQ(ack_for(frames, 0x8B), 0x01);
  // A key it does not have: refused, not answered.
  line.write(cfg(0x8B, {0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x91, 0x20}));
  const auto refused = frames_in(line.read_for(200ms));
  EXPECT_EQ(count(refused, 0x06, 0x8B), 0u);
  EXPECT_EQ(ack_for(refused, 0x8B), 0x00);
}

TEST(ProductReceiver, M8OnUart1SendsNavPvtOnlyOnceCfgMsgEnablesUart1) {
  ProductReceiver rx(products::m8(), UbxPort::Uart1);
  // At 9600 baud the line carries 960 bytes a second, less than ten NAV-PVT frames of 100 bytes.
  // With the limit on, the check that each later solution went out could not hold.
  rx.set_line_rate_limit(false);
  Line line(rx.slave_path(), 9600);
  rx.start();
  line.write(cfg(0x08, {0x64, 0x00, 0x01, 0x00, 0x01, 0x00}));  // 10 Hz
  // NAV-PVT on USB only, as the daemon has sent it so far.
  line.write(cfg(0x01, {0x01, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
  auto frames = frames_in(line.read_for(600ms));
  EXPECT_EQ(ack_for(frames, 0x01), 0x01);
  EXPECT_EQ(count(frames, 0x01, 0x07), 0u);
  // After class and id the message carries one rate per port: index 1 is UART1, index 3 is USB.
  // The USB rate is stored and acknowledged even though this link is UART1, where it has no
  // effect.
  EXPECT_EQ(rx.config().nav_pvt_rate[3], 1);

  // Counted before the message is written, so the next solution may still come out ahead of it.
  // That is why the checks start at `before + 2`; the ASSERT makes sure the loop then runs at
  // least twice.
  const std::size_t before = rx.solutions().size();
  line.write(cfg(0x01, {0x01, 0x07, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}));
  frames = frames_in(line.read_for(1000ms));
  rx.stop();
  EXPECT_EQ(rx.nav_pvt_period_ms(), 100);
  // From the solution after the one the message met on, every one of them,
  // 100 ms apart, went out as NAV-PVT.
  const auto after = rx.solutions();
  ASSERT_GT(after.size(), before + 3);
  for (std::size_t i = before + 2; i < after.size(); ++i) {
    EXPECT_TRUE(after[i].nav_pvt);
    EXPECT_EQ(after[i].ms_of_day - after[i - 1].ms_of_day, 100);
  }
  EXPECT_GE(count(frames, 0x01, 0x07), after.size() - before - 2);
}

TEST(ProductReceiver, AUartCarriesOnlyItsSpeedsWorthOfMessages) {
  // 10 Hz NAV-PVT and the NMEA once a second need about 1150 bytes a
  // second: more than twice what 4800 baud carries, well within 115200.
  struct Case {
    std::uint32_t speed;
    bool drops;
  };
  for (const Case c : {Case{4800, true}, Case{115200, false}}) {
    SCOPED_TRACE(c.speed);
    test::ProductModel m8 = products::m8();
    m8.uart1_baud = c.speed;
    // About 1150 bytes a second come in and 480 leave at 4800 baud, so the surplus of 670 fills
    // 256 bytes in some 0.4 s, well inside the 2.5 s read. At 115200 baud up to 11520 a second can
    // leave.
    m8.tx_buffer = 256;  // fills within a second
    ProductReceiver rx(m8, UbxPort::Uart1);
    Line line(rx.slave_path(), c.speed);
    rx.start();
    line.write(cfg(0x08, {0x64, 0x00, 0x01, 0x00, 0x01, 0x00}));
    line.write(cfg(0x01, {0x01, 0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
    Bytes got = line.read_for(2500ms);
    rx.stop();
    // Bytes still waiting in the terminal when the model stops must be counted too, or the frames
    // read would fall short of the model's own tally.
    const Bytes rest = line.read_for(200ms);
    got.insert(got.end(), rest.begin(), rest.end());
    const auto frames = frames_in(got);
    EXPECT_EQ(rx.output().dropped_messages > 0, c.drops);
    EXPECT_EQ(count(frames, 0x01, 0x07), rx.output().nav_pvt);
    std::size_t solutions = 0;
    // A solution whose NAV-PVT was dropped must not be flagged as sent, so flags, tally and frames
    // on the line all agree at both speeds.
    for (const auto& s : rx.solutions()) solutions += s.nav_pvt;
    EXPECT_EQ(solutions, rx.output().nav_pvt);
  }
}

TEST(ProductReceiver, AtAnotherSpeedItSendsOnlyNoiseAndHearsNothing) {
  ProductReceiver rx(products::max_m10s(9600), UbxPort::Uart1);
  Line line(rx.slave_path(), 115200);
  rx.start();
  line.write({0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34});
  const Bytes noise = line.read_for(1500ms);
  EXPECT_FALSE(noise.empty());
  EXPECT_FALSE(test::holds_valid_ubx_or_nmea(noise));
  EXPECT_TRUE(rx.heard().empty());
  // The whole poll counts as one garbled message, not one per byte.
  EXPECT_EQ(rx.record().garbled, 1u);

  // At its own speed the same receiver talks.
  line.set_speed(9600);
  line.write({0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34});
  EXPECT_TRUE(test::holds_valid_ubx_or_nmea(line.read_for(1200ms)));
}

TEST(ProductReceiver, SpeedChangeIsAcknowledgedAtTheOldSpeed) {
  ProductReceiver rx(products::zed_f9p(), UbxPort::Uart1);
  Line line(rx.slave_path(), 38400);
  line.write(valset(0x01, {{0x40520001, {0x00, 0xC2, 0x01, 0x00}}}));  // 115200
  EXPECT_EQ(ack_for(frames_in(line.read_for(200ms)), 0x8A), 0x01);
  EXPECT_EQ(rx.config().uart1_baud, 115200u);
  // talking() depends on the speed set on the line as well as the receiver's own: false here with
  // 115200 against 38400, true once set_speed() makes them equal.
  EXPECT_FALSE(rx.talking());
  line.set_speed(115200);
  EXPECT_TRUE(rx.talking());
}

TEST(ProductReceiver, ReplugBehindTheLinkForgetsRamSettingsOnlyAfterAPowerCycle) {
  const std::string link = ::testing::TempDir() + "product-receiver-link";
  ProductReceiver rx(products::neo_f10n(), UbxPort::Uart1, link);
  struct Case {
    bool power_cycled;
    std::uint32_t speed_after;
  };
  // The order matters. The 115200 of the first round survives a replug without power loss, so the
  // second round opens the line at 115200 and sets the same value again; the power cycle then
  // brings back the default of 38400.
  for (const Case c : {Case{false, 115200}, Case{true, 38400}}) {
    SCOPED_TRACE(c.power_cycled);
    {
      Line line(link, rx.config().uart1_baud);
      line.write(valset(0x01, {{0x40520001, {0x00, 0xC2, 0x01, 0x00}}}));
      EXPECT_EQ(ack_for(frames_in(line.read_for(200ms)), 0x8A), 0x01);
    }
    // The inner block has closed the slave by now. slave_path() is read afresh after plug(), so
    // the check holds even if the new terminal has another path.
    rx.unplug();
    EXPECT_FALSE(std::filesystem::exists(link));
    rx.plug(c.power_cycled);
    EXPECT_EQ(std::filesystem::read_symlink(link), rx.slave_path());
    EXPECT_EQ(rx.config().uart1_baud, c.speed_after);
  }
}

TEST(ProductReceiver, CfgPrtPollNamesThePortItCameInOnAndItsSetMovesTheSpeed) {
  struct Case {
    const char* name;
    UbxPort port;
    std::uint8_t port_id;
    std::uint32_t baud;  // in the reply
  };
  for (const Case& c : {Case{"USB", UbxPort::Usb, 3, 0}, Case{"UART1", UbxPort::Uart1, 1, 9600}}) {
    SCOPED_TRACE(c.name);
    ProductReceiver rx(products::m8(), c.port);
    Line line(rx.slave_path(), 9600);
    line.write(cfg(0x00, {}));
    const auto frames = frames_in(line.read_for(200ms));
    ASSERT_EQ(count(frames, 0x06, 0x00), 1u);
    ASSERT_EQ(frames[0].payload.size(), 20u);
    EXPECT_EQ(frames[0].payload[0], c.port_id);
    // The speed is little-endian from offset 8: 80 25 00 gives 9600. Three bytes are enough for
    // the values expected here.
    EXPECT_EQ(frames[0].payload[8] | frames[0].payload[9] << 8 | frames[0].payload[10] << 16,
              static_cast<int>(c.baud));
    EXPECT_EQ(ack_for(frames, 0x00), 0x01);
  }

  ProductReceiver rx(products::m8(), UbxPort::Uart1);
  Line line(rx.slave_path(), 9600);
  // UART1, 8N1, 115200, in UBX+NMEA, out UBX+NMEA.
  line.write(cfg(0x00, {0x01, 0x00, 0x00, 0x00, 0xD0, 0x08, 0x00, 0x00, 0x00, 0xC2,
                        0x01, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(ack_for(frames_in(line.read_for(200ms)), 0x00), 0x01);
  EXPECT_EQ(rx.config().uart1_baud, 115200u);
  // The line is still at 9600 while the receiver has moved to 115200, so this MON-VER poll must go
  // unanswered.
  line.write({0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34});
  EXPECT_TRUE(frames_in(line.read_for(200ms)).empty());
  // The M10 has no CFG-PRT at all.
  ProductReceiver m10(products::max_m10s(9600), UbxPort::Uart1);
  Line m10_line(m10.slave_path(), 9600);
  m10_line.write(cfg(0x00, {}));
  const auto refused = frames_in(m10_line.read_for(200ms));
  EXPECT_EQ(count(refused, 0x06, 0x00), 0u);
  EXPECT_EQ(ack_for(refused, 0x00), 0x00);
}

TEST(ProductReceiver, RecordsWhatReachesFlashAndBatteryBackedRam) {
  ProductReceiver rx(products::neo_m9n(), UbxPort::Usb);
  Line line(rx.slave_path(), 9600);
  line.write(valset(0x02, {{0x20110021, {0x07}}}));  // battery-backed RAM only
  line.write(valset(0x07, {{0x30210001, {0x64, 0x00}}}));
  // The frames themselves are not needed; the read gives the model time to take in both messages
  // before its record and configuration are looked at.
  frames_in(line.read_for(200ms));
  const auto record = rx.record();
  EXPECT_EQ(record.valset_layers, (std::vector<std::uint8_t>{0x02, 0x07}));
  EXPECT_TRUE(record.bbr_only_seen);
  EXPECT_TRUE(record.flash_written);
  EXPECT_EQ(rx.config().dyn_model, 0);  // not in RAM: the running model stays
  EXPECT_EQ(rx.config().meas_rate_ms, 100);
}

TEST(ProductReceiver, ResetReceiverFallsBackToOneBurstASecond) {
  ProductReceiver rx(products::m8(), UbxPort::Usb);
  Line line(rx.slave_path(), 9600);
  rx.start();
  line.write(cfg(0x08, {0x64, 0x00, 0x01, 0x00, 0x01, 0x00}));
  line.write(cfg(0x01, {0x01, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
  line.read_for(300ms);
  EXPECT_GT(rx.output().nav_pvt, 0u);
  rx.reset_to_factory();
  // Taken after the reset, so index `before` is the first solution counted from then on. Its
  // distance from the one before it may still be 100 ms, which is why the loop starts at `before +
  // 1`.
  const std::size_t before = rx.solutions().size();
  line.read_for(100ms);  // what was on its way already
  const Bytes after = line.read_for(2100ms);
  rx.stop();
  EXPECT_EQ(count(frames_in(after), 0x01, 0x07), 0u);
  // One solution a second, each one burst of GGA and RMC, nothing between.
  const auto sols = rx.solutions();
  ASSERT_GE(sols.size(), before + 2);
  for (std::size_t i = before + 1; i < sols.size(); ++i) {
    EXPECT_FALSE(sols[i].nav_pvt);
    EXPECT_TRUE(sols[i].gga);
    EXPECT_EQ(sols[i].ms_of_day - sols[i - 1].ms_of_day, 1000);
  }
  const std::string text(after.begin(), after.end());
  EXPECT_NE(text.find("$GNGGA,"), std::string::npos);
  EXPECT_NE(text.find("$GNRMC,"), std::string::npos);
}

}  // namespace
}  // namespace tervald

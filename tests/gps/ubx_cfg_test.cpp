/*
 * Checks the builders and readers of receiver configuration payloads against bytes written out by
 * hand. Two kinds are covered: key and value lists, where the key itself tells how wide its value
 * is, and legacy messages with fixed offsets for ports and baud rate. The readers answer with an
 * empty optional when the bytes do not fit.
 */
#include "gps/ubx_cfg.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "gps/ubx.h"

namespace tervald::gps {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The M9's configuration frame as the receiver must see it, written out by
// hand: the builder must not be its own witness.
TEST(UbxCfg, ValsetOfTheM9KeysIsTheKnownFrame) {
  const std::array<CfgValue, 3> values = {{
      {cfg_key::kNavspgDynmodel, 7},
      {cfg_key::kRateMeas, 100},
      {cfg_key::kMsgoutNavPvtUsb, 1},
  }};
  // Length 0x14 is 20: a 4-byte header, then three 4-byte keys with values of 1, 2 and 1 bytes, so
  // 4 + 5 + 6 + 5. It counts neither the six bytes before the payload nor the two checksum bytes
  // at the end.
  const Bytes expected = {0xB5, 0x62, 0x06, 0x8A, 0x14, 0x00, 0x00, 0x03, 0x00, 0x00,
                          0x21, 0x00, 0x11, 0x20, 0x07, 0x01, 0x00, 0x21, 0x30, 0x64,
                          0x00, 0x09, 0x00, 0x91, 0x20, 0x01, 0x71, 0x6A};
  EXPECT_EQ(build_frame(kUbxClassCfg, kUbxIdCfgValset, valset_payload(values)), expected);
  // A four-byte value: the UART's rate, little-endian.
  const std::array<CfgValue, 1> baud = {{{cfg_key::kUart1Baudrate, 115200}}};
  EXPECT_EQ(valset_payload(baud),
            (Bytes{0x00, 0x03, 0x00, 0x00, 0x01, 0x00, 0x52, 0x40, 0x00, 0xC2, 0x01, 0x00}));
}

TEST(UbxCfg, ValgetRepliesAreReadByTheSizeInTheKey) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<std::vector<std::pair<std::uint32_t, std::uint64_t>>> expected;
  };
  // 1000 arrives as E8 03 and 9600 as 80 25 00 00. A key or value cut short refuses the whole
  // reply, while a bare header is a good reply with no values.
  const Case cases[] = {
      {"one-byte, two-byte and four-byte values",
       {0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x91, 0x20, 0x01, 0x01, 0x00, 0x21, 0x30, 0xE8, 0x03,
        0x01, 0x00, 0x52, 0x40, 0x80, 0x25, 0x00, 0x00},
       {{{cfg_key::kMsgoutNavPvtUart1, 1}, {cfg_key::kRateMeas, 1000}, {cfg_key::kUart1Baudrate, 9600}}}},
      {"header only", {0x01, 0x00, 0x00, 0x00}, {{}}},
      {"value cut off", {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x21, 0x30, 0xE8}, std::nullopt},
      {"key cut off", {0x01, 0x00, 0x00, 0x00, 0x01, 0x00}, std::nullopt},
      {"size code 0 names no size", {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05}, std::nullopt},
      {"shorter than the header", {0x01, 0x00}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_valget_reply(c.payload);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs;
    for (const auto& v : *got) pairs.emplace_back(v.key, v.value);
    EXPECT_EQ(pairs, *c.expected);
  }
}

TEST(UbxCfg, LegacyMessagesNamePortSlots) {
  // NAV-PVT on USB alone is the M8's known CFG-MSG payload.
  const std::array<UbxPort, 1> usb = {UbxPort::Usb};
  EXPECT_EQ(cfg_msg_nav_pvt_payload(usb), (Bytes{0x01, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
  const std::array<UbxPort, 2> both = {UbxPort::Usb, UbxPort::Uart1};
  const Bytes both_payload = cfg_msg_nav_pvt_payload(both);
  // The port decides the slot, not its place in the list: Usb is named first, yet Uart1 fills the
  // earlier byte.
  EXPECT_EQ(both_payload, (Bytes{0x01, 0x07, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(cfg_msg_nav_pvt_rate(both_payload, UbxPort::Uart1), 1);
  EXPECT_EQ(cfg_msg_nav_pvt_rate(both_payload, UbxPort::Uart2), 0);
  EXPECT_EQ(cfg_msg_nav_pvt_rate(Bytes{0x01, 0x06, 0, 1, 0, 1, 0, 0}, UbxPort::Uart1), std::nullopt);

  // A baud change keeps every other setting the receiver reported.
  Bytes polled(20);
  // Distinct values, 0x10 up to 0x23, so that a byte moved or overwritten by the baud change shows
  // up in the loop below.
  for (std::size_t i = 0; i < polled.size(); ++i) polled[i] = static_cast<std::uint8_t>(0x10 + i);
  polled[0] = 0x01;
  Bytes moved = cfg_prt_baud_payload(polled, 115200);
  ASSERT_EQ(moved.size(), 20u);
  EXPECT_EQ(cfg_prt_port(moved), 1);
  EXPECT_EQ((Bytes(moved.begin() + 8, moved.begin() + 12)), (Bytes{0x00, 0xC2, 0x01, 0x00}));
  for (std::size_t i = 0; i < moved.size(); ++i) {
    if (i < 8 || i >= 12) {
      EXPECT_EQ(moved[i], polled[i]) << "byte " << i;
    }
  }
  // Without a reply: UART1, 8N1.
  const Bytes fresh = cfg_prt_baud_payload({}, 38400);
  ASSERT_EQ(fresh.size(), 20u);
  EXPECT_EQ((Bytes(fresh.begin(), fresh.begin() + 12)),
            (Bytes{0x01, 0x00, 0x00, 0x00, 0xD0, 0x08, 0x00, 0x00, 0x00, 0x96, 0x00, 0x00}));
  // The first byte alone would name port 1, but 19 bytes are one short of the full payload, so no
  // port is given.
  EXPECT_EQ(cfg_prt_port(Bytes(19, 1)), std::nullopt);
}

}  // namespace
}  // namespace tervald::gps

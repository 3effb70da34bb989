/*
 * Builds and reads the payloads that query and change receiver settings, either as key/value lists
 * or as the fixed-layout CFG-MSG and CFG-PRT messages. Numbers wider than a byte are written and
 * read low byte first through one pair of helpers. In the key/value form the width of a value
 * comes from its key alone, so writer and reader agree on where the next key starts. No state is
 * kept between calls: a reply that a new payload depends on is passed in by the caller. Sync
 * characters, length and checksum are not part of these payloads; build_frame adds them.
 */
#include "gps/ubx_cfg.h"

#include <fmt/format.h>

#include <array>
#include <string>

namespace tervald::gps {
namespace {

// Appends the low `size` bytes of `value`, dropping anything above them: 38400 (0x9600) in 4 bytes
// becomes 00 96 00 00. `size` is at most 8, the width of the shifted value.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Does no bounds check: the caller makes sure `in` holds at least `size` bytes, and `size` is at
// most 8.
std::uint64_t get_le(std::span<const std::uint8_t> in, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{in[i]} << (8 * i);
  return value;
}

// CFG-MSG and CFG-PRT number six port slots: I2C, UART1, UART2, USB, SPI, reserved.
constexpr std::size_t kPortSlots = 6;
// CFG-MSG 8-byte form: class, id, then one rate per slot.
constexpr std::size_t kCfgMsgRatesOffset = 2;
// CFG-PRT: portID, reserved, txReady, mode, then baudRate at offset 8.
constexpr std::size_t kCfgPrtSize = 20;
constexpr std::size_t kCfgPrtBaudOffset = 8;

struct KeyName {
  std::uint32_t key;
  std::string_view name;
};
// Keep the count equal to the number of entries: a larger one leaves zeroed entries, and key 0
// would then get an empty name instead of its hex form.
constexpr std::array<KeyName, 10> kKeyNames = {{
    {cfg_key::kNavspgDynmodel, "CFG-NAVSPG-DYNMODEL"},
    {cfg_key::kRateMeas, "CFG-RATE-MEAS"},
    {cfg_key::kRateNav, "CFG-RATE-NAV"},
    {cfg_key::kMsgoutNavPvtI2c, "CFG-MSGOUT-UBX_NAV_PVT_I2C"},
    {cfg_key::kMsgoutNavPvtUart1, "CFG-MSGOUT-UBX_NAV_PVT_UART1"},
    {cfg_key::kMsgoutNavPvtUart2, "CFG-MSGOUT-UBX_NAV_PVT_UART2"},
    {cfg_key::kMsgoutNavPvtUsb, "CFG-MSGOUT-UBX_NAV_PVT_USB"},
    {cfg_key::kMsgoutNavPvtSpi, "CFG-MSGOUT-UBX_NAV_PVT_SPI"},
    {cfg_key::kUart1Baudrate, "CFG-UART1-BAUDRATE"},
    {cfg_key::kUart2Baudrate, "CFG-UART2-BAUDRATE"},
}};

}  // namespace

std::string_view port_name(std::uint8_t port_id) {
  switch (port_id) {
    case 0: return "I2C";
    case 1: return "UART1";
    case 2: return "UART2";
    case 3: return "USB";
    case 4: return "SPI";
    default: return "another port";
  }
}

std::uint32_t nav_pvt_output_key(UbxPort port) {
  switch (port) {
    case UbxPort::I2c: return cfg_key::kMsgoutNavPvtI2c;
    case UbxPort::Uart1: return cfg_key::kMsgoutNavPvtUart1;
    case UbxPort::Uart2: return cfg_key::kMsgoutNavPvtUart2;
    case UbxPort::Usb: return cfg_key::kMsgoutNavPvtUsb;
    case UbxPort::Spi: return cfg_key::kMsgoutNavPvtSpi;
  }
  return cfg_key::kMsgoutNavPvtUart1;
}

std::string key_name(std::uint32_t key) {
  for (const auto& k : kKeyNames) {
    if (k.key == key) return std::string(k.name);
  }
  return fmt::format("0x{:08x}", key);
}

// The width is coded in bits 28 to 30 of the key: 0x40000000 gives code 4, a 4-byte value. 0 means
// the code has no known width.
std::size_t key_value_size(std::uint32_t key) {
  switch ((key >> 28) & 0x07) {
    case 1:  // one bit, sent as a byte
    case 2: return 1;
    case 3: return 2;
    case 4: return 4;
    case 5: return 8;
    default: return 0;
  }
}

std::vector<std::uint8_t> valset_payload(std::span<const CfgValue> values) {
  std::vector<std::uint8_t> out = {0x00, kCfgLayersRamBbr, 0x00, 0x00};
  for (const auto& v : values) {
    put_le(out, v.key, 4);
    put_le(out, v.value, key_value_size(v.key));
  }
  return out;
}

std::vector<std::uint8_t> valget_poll_payload(std::span<const std::uint32_t> keys,
                                              std::uint8_t layer) {
  std::vector<std::uint8_t> out = {0x00, layer, 0x00, 0x00};
  for (const auto key : keys) put_le(out, key, 4);
  return out;
}

// All or nothing: one truncated or unsizable entry discards the whole reply, while a bare header
// gives an empty list. With a 2-byte value, a 10-byte payload moves `at` from 4 to 8 to 10 and
// ends.
std::optional<std::vector<CfgValue>> parse_valget_reply(std::span<const std::uint8_t> payload) {
  constexpr std::size_t kHeader = 4;  // version, layer, position
  if (payload.size() < kHeader) return std::nullopt;
  std::vector<CfgValue> values;
  std::size_t at = kHeader;
  while (at < payload.size()) {
    if (payload.size() - at < 4) return std::nullopt;
    const auto key = static_cast<std::uint32_t>(get_le(payload.subspan(at, 4), 4));
    at += 4;
    const std::size_t size = key_value_size(key);
    // Without a width the start of the next key is unknown, so parsing cannot skip the entry.
    if (size == 0 || payload.size() - at < size) return std::nullopt;
    values.push_back({key, get_le(payload.subspan(at, size), size)});
    at += size;
  }
  return values;
}

// Sets the rate of every slot, so a port missing from `ports` gets rate 0; a repeated port changes
// nothing.
std::vector<std::uint8_t> cfg_msg_nav_pvt_payload(std::span<const UbxPort> ports) {
  std::vector<std::uint8_t> out = {0x01, 0x07};
  out.resize(kCfgMsgRatesOffset + kPortSlots, 0x00);
  for (const auto port : ports) out[kCfgMsgRatesOffset + static_cast<std::size_t>(port)] = 1;
  return out;
}

// nullopt means the payload is too short or for another message, which differs from a rate of 0.
std::optional<std::uint8_t> cfg_msg_nav_pvt_rate(std::span<const std::uint8_t> payload,
                                                 UbxPort port) {
  if (payload.size() < kCfgMsgRatesOffset + kPortSlots || payload[0] != 0x01 || payload[1] != 0x07) {
    return std::nullopt;
  }
  return payload[kCfgMsgRatesOffset + static_cast<std::size_t>(port)];
}

std::vector<std::uint8_t> cfg_prt_baud_payload(std::span<const std::uint8_t> polled,
                                               std::uint32_t baud) {
  std::vector<std::uint8_t> out;
  if (polled.size() == kCfgPrtSize) {
    out.assign(polled.begin(), polled.end());
    // Cuts the copy back to the 8 bytes before the baud rate, so the new rate is appended at its
    // offset.
    out.resize(kCfgPrtBaudOffset);
  } else {
    out.push_back(static_cast<std::uint8_t>(UbxPort::Uart1));  // portID
    out.push_back(0x00);                                        // reserved
    put_le(out, 0x0000, 2);                                     // txReady off
    put_le(out, 0x000008D0, 4);  // mode: 8 bits, no parity, 1 stop bit
  }
  put_le(out, baud, 4);
  if (polled.size() == kCfgPrtSize) {
    // Resumes after the old rate, at byte 12, so the other polled settings are kept; 8 + 4 + 8
    // makes 20 bytes, as the defaults below do.
    out.insert(out.end(), polled.begin() + kCfgPrtBaudOffset + 4, polled.end());
  } else {
    put_le(out, 0x0027, 2);  // inProtoMask: UBX, NMEA, RTCM 2 and 3
    put_le(out, 0x0003, 2);  // outProtoMask: UBX, NMEA
    put_le(out, 0x0000, 2);  // flags
    put_le(out, 0x0000, 2);  // reserved
  }
  return out;
}

std::optional<std::uint8_t> cfg_prt_port(std::span<const std::uint8_t> payload) {
  if (payload.size() != kCfgPrtSize) return std::nullopt;
  return payload[0];
}

}  // namespace tervald::gps

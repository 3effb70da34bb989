// UBX configuration messages: the configuration interface (CFG-VALSET,
// CFG-VALGET) of M9, F9, M10 and later receivers, and the legacy messages
// (CFG-MSG, CFG-PRT) of every generation up to M9. Pure: payloads in, payloads
// out; the receiver set-up sends them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tervald::gps {

inline constexpr std::uint8_t kUbxIdCfgPrt = 0x00;
inline constexpr std::uint8_t kUbxIdCfgMsg = 0x01;
inline constexpr std::uint8_t kUbxIdCfgRate = 0x08;
inline constexpr std::uint8_t kUbxIdCfgNav5 = 0x24;
inline constexpr std::uint8_t kUbxIdCfgValset = 0x8A;
inline constexpr std::uint8_t kUbxIdCfgValget = 0x8B;

// Configuration keys this daemon sets or reads; the value size is in bits 28..30.
namespace cfg_key {
inline constexpr std::uint32_t kNavspgDynmodel = 0x20110021;  // E1
inline constexpr std::uint32_t kRateMeas = 0x30210001;        // U2, ms
inline constexpr std::uint32_t kRateNav = 0x30210002;         // U2, measurements per solution
inline constexpr std::uint32_t kMsgoutNavPvtI2c = 0x20910006;
inline constexpr std::uint32_t kMsgoutNavPvtUart1 = 0x20910007;
inline constexpr std::uint32_t kMsgoutNavPvtUart2 = 0x20910008;
inline constexpr std::uint32_t kMsgoutNavPvtUsb = 0x20910009;
inline constexpr std::uint32_t kMsgoutNavPvtSpi = 0x2091000A;
inline constexpr std::uint32_t kUart1Baudrate = 0x40520001;  // U4, bit/s
inline constexpr std::uint32_t kUart2Baudrate = 0x40530001;
}  // namespace cfg_key

// Layers of a VALSET: RAM and battery-backed RAM. Flash is never written.
inline constexpr std::uint8_t kCfgLayersRamBbr = 0x03;
// Layer of a VALGET: what the receiver runs with.
inline constexpr std::uint8_t kCfgLayerRam = 0x00;

// The ports of a u-blox receiver, numbered as CFG-PRT and CFG-MSG number them.
enum class UbxPort : std::uint8_t { I2c = 0, Uart1 = 1, Uart2 = 2, Usb = 3, Spi = 4 };

// "UART1", "USB", ...; "port N" for a number outside the list.
std::string_view port_name(std::uint8_t port_id);
// The CFG-MSGOUT key of NAV-PVT output on `port`.
std::uint32_t nav_pvt_output_key(UbxPort port);
// The key's name as u-blox writes it ("CFG-MSGOUT-UBX_NAV_PVT_UART1"), or
// its id in hex for a key not listed above.
std::string key_name(std::uint32_t key);

// Bytes a key's value takes on the wire: 1 for one-bit and one-byte keys, 2,
// 4 or 8; 0 for a size code that names none.
std::size_t key_value_size(std::uint32_t key);

struct CfgValue {
  std::uint32_t key = 0;
  std::uint64_t value = 0;
};

// CFG-VALSET payload, version 0, layers RAM and BBR, the values in order.
std::vector<std::uint8_t> valset_payload(std::span<const CfgValue> values);
// CFG-VALGET poll payload for `keys` in `layer`.
std::vector<std::uint8_t> valget_poll_payload(std::span<const std::uint32_t> keys,
                                              std::uint8_t layer = kCfgLayerRam);
// The key/value pairs of a CFG-VALGET reply payload; nullopt when it is not
// one (too short, or a value runs past the end).
std::optional<std::vector<CfgValue>> parse_valget_reply(std::span<const std::uint8_t> payload);

// Legacy CFG-MSG (8-byte form): NAV-PVT's output rate per port slot, 1 on
// every port in `ports`, 0 on the others.
std::vector<std::uint8_t> cfg_msg_nav_pvt_payload(std::span<const UbxPort> ports);
// The NAV-PVT rate on `port` in a CFG-MSG reply payload (8-byte form), or
// nullopt when the payload is not NAV-PVT's.
std::optional<std::uint8_t> cfg_msg_nav_pvt_rate(std::span<const std::uint8_t> payload, UbxPort port);

// Legacy CFG-PRT moving a UART to `baud`: the port's settings as a CFG-PRT
// poll returned them (`polled`, 20 bytes) with only the rate changed, or,
// without a usable reply, UART1 at 8N1 with UBX, NMEA and RTCM in and UBX and
// NMEA out.
std::vector<std::uint8_t> cfg_prt_baud_payload(std::span<const std::uint8_t> polled,
                                               std::uint32_t baud);
// The port a CFG-PRT reply describes (its first byte), nullopt when it is
// not one.
std::optional<std::uint8_t> cfg_prt_port(std::span<const std::uint8_t> payload);

}  // namespace tervald::gps

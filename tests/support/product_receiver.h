// u-blox products as a pseudo-terminal shows them, for end-to-end tests of
// receiver set-up. A ProductModel describes one product (its MON-VER reply,
// which configuration interface it has, its ports, its factory UART speed,
// the highest NAV-PVT rate it reaches); a ProductReceiver runs it on a
// FakeReceiver attached to one of its ports and answers what it is sent as
// the product's interface description says:
// - protocol below 27 (M8): legacy CFG-NAV5, CFG-RATE, CFG-MSG, CFG-PRT;
//   CFG-VALSET, CFG-VALGET and CFG-VALDEL are refused (ACK-NAK).
// - 27 up to below 34 (M9, F9): both interfaces.
// - 34 and above (M10, F10): the configuration keys only; the legacy
//   messages are refused (ACK-NAK).
// Any CFG message a product does not process is refused with ACK-NAK, as
// the interface descriptions say of class CFG. A CFG-VALSET that names one
// key the product does not know is refused as a whole and nothing of it is
// applied; a CFG-VALGET naming one is refused and not answered.
//
// Output: one navigation solution per navigation period (measurement rate
// times navigation rate, never faster than the product reaches, rounded up
// to the model's 50 ms tick). Solution n carries latitude 47.4 + n * 1e-7 in
// its NAV-PVT and minutes 24 + (n mod 100000) * 1e-5 in its GGA and RMC, and
// its UTC time of 2024-02-29 (the model's clock starts at 12:00:00.000 with
// the first tick and moves 50 ms a tick), valid and fully resolved. GGA and RMC go out once a
// second (at the whole second); NAV-PVT goes out with every solution (every rate-th one) only while
// the NAV-PVT rate of the port it is attached to is not 0.
//
// The line: on USB the receiver always talks. On a UART it has a speed of
// its own; while the terminal's speed (set by the code under test on the
// slave side) differs from it, whatever it sends turns into noise (no valid
// UBX frame, no NMEA sentence; as many bytes as the slower side would
// carry) and whatever it is sent is lost. A speed change (CFG-VALSET
// CFG-UART1-BAUDRATE or CFG-PRT) takes effect right after its ACK-ACK, which
// still goes out at the old speed. A UART also carries only its speed's
// worth of bytes: a message that does not fit into the transmit buffer is
// dropped whole, as the receivers do. And the UART-sized buffer of the fake
// drops what the reader leaves unread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gps/ubx.h"
#include "support/fake_receiver.h"

namespace tervald::test {

// Ports in u-blox numbering: CFG-PRT portID and the CFG-MSG rate slots.
enum class UbxPort : std::uint8_t { I2c = 0, Uart1 = 1, Uart2 = 2, Usb = 3, Spi = 4 };

enum class ConfigInterface {
  None,      // not a u-blox: answers no UBX at all
  Legacy,    // protocol < 27: CFG-NAV5/RATE/MSG/PRT
  Both,      // 27 <= protocol < 34: legacy messages and configuration keys
  KeysOnly,  // protocol >= 34: CFG-VALSET/VALGET/VALDEL only
};

struct ProductModel {
  std::string name;  // e.g. "MAX-M10S"
  Bytes monver;      // MON-VER reply payload; empty: no reply
  ConfigInterface config = ConfigInterface::Legacy;
  std::vector<UbxPort> ports;       // the ports it has (its keys name only these)
  std::uint32_t uart1_baud = 9600;  // factory speed of UART1
  int max_nav_hz = 10;              // highest NAV-PVT rate with its factory constellations
  bool sends_nav_pvt = true;        // false: never sends NAV-PVT, whatever it is told
  bool acks_everything = false;     // true: every CFG message gets ACK-ACK
  std::string talker = "GN";        // NMEA talker id
  std::size_t tx_buffer = 1024;     // transmit buffer of a UART, bytes
};

// The products, each as it leaves the factory.
namespace products {
// u-blox 8, ROM CORE 3.01, PROTVER=18.00 (a real MON-VER reply).
ProductModel m8();
// NEO-M9N, SPG 4.04, PROTVER=32.01 (real reply). UART1 at 38400.
ProductModel neo_m9n();
// ZED-F9P, HPG 1.50, PROTVER=27.50 (real reply). UART1 at 38400.
ProductModel zed_f9p();
// ZED-F9R, HPS 1.40, PROTVER=33.40 (real reply). UART1 at 38400.
ProductModel zed_f9r();
// MAX-M10S: an M10 SPG 5.10, PROTVER=34.10, with no MOD= line (a real reply
// of a module built on it). No USB and no UART2; UART1 at `uart1_baud`
// (modules ship at 9600 or 38400); 4 Hz at most with its four factory
// constellations.
ProductModel max_m10s(std::uint32_t uart1_baud = 9600);
// NEO-F10N: F10 SPG 6.00, PROTVER=40.00, MOD=NEO-F10N (reply built by hand
// after the documented layout: no public recording was found). No USB, no
// UART2; UART1 at 38400.
ProductModel neo_f10n();
// A receiver of another make: NMEA only (GPGGA, GPRMC at 1 Hz), UART at 4800.
ProductModel nmea_4800();
// A u-blox 8 that acknowledges every CFG message and never sends NAV-PVT.
ProductModel acks_never_nav_pvt();
}  // namespace products

// One row of the end-to-end table.
struct CatalogueEntry {
  std::string name;  // "M8 on UART1", ...
  ProductModel product;
  UbxPort port;
};
// M8 on USB and on UART1, M9N on USB and on UART1, ZED-F9P on UART1, ZED-F9R
// on USB, MAX-M10S at 9600 and at 38400, NEO-F10N on UART1, an NMEA receiver
// at 4800, and the u-blox that acknowledges but never sends NAV-PVT (USB).
std::vector<CatalogueEntry> receiver_catalogue();

// The product's configuration, as it runs now.
struct ReceiverConfig {
  // CFG-NAVSPG-DYNMODEL, CFG-NAV5 dynModel: 0 portable, 7 airborne <2g.
  std::uint8_t dyn_model = 0;
  std::uint16_t meas_rate_ms = 1000;
  std::uint16_t nav_rate = 1;
  // NAV-PVT, GGA and RMC output rates per port (indexed by UbxPort; slot 5
  // is the reserved sixth CFG-MSG slot).
  std::array<std::uint8_t, 6> nav_pvt_rate{};
  std::array<std::uint8_t, 6> gga_rate{1, 1, 1, 1, 1, 0};
  std::array<std::uint8_t, 6> rmc_rate{1, 1, 1, 1, 1, 0};
  // Output protocols per port (CFG-*OUTPROT-UBX/NMEA, CFG-PRT outProtoMask).
  std::array<bool, 5> out_ubx{true, true, true, true, true};
  std::array<bool, 5> out_nmea{true, true, true, true, true};
  std::uint32_t uart1_baud = 9600;  // the speed UART1 talks at now
};

// What the code under test did to the product's configuration.
struct ConfigRecord {
  std::vector<std::uint8_t> valset_layers;  // the layers byte of every CFG-VALSET heard, in order
  bool flash_written = false;  // an accepted VALSET/VALDEL named the flash layer (0x04),
                               // or a CFG-CFG asked to save
  bool cfg_cfg_seen = false;   // any CFG-CFG at all
  bool bbr_only_seen = false;  // an accepted VALSET without the RAM layer
  std::size_t acks = 0;        // ACK-ACK sent
  std::size_t naks = 0;        // ACK-NAK sent
  std::size_t garbled = 0;     // frames lost because the speeds differed
};

// One navigation solution and what went out with it.
struct Solution {
  int n = 0;                      // solution number, from 0
  std::int64_t ms_of_day = 0;     // its UTC time of day
  bool nav_pvt = false;           // a NAV-PVT frame of it was put on the line
  bool gga = false;               // a GGA (and RMC) of it was put on the line
  bool noise = false;             // it went out as noise (speeds differed)
  std::int64_t sent_unix_us = 0;  // system clock when it was sent
};

struct OutputCount {
  std::size_t nav_pvt = 0;  // NAV-PVT frames put on the line clean
  std::size_t gga = 0;      // GGA sentences put on the line clean
  std::size_t rmc = 0;
  std::size_t noise_bytes = 0;       // bytes sent as noise
  std::size_t dropped_messages = 0;  // messages the UART's speed could not carry
};

class ProductReceiver {
 public:
  // Plugs `product` in on `port`: a new pseudo-terminal, silent until
  // start(). UART ports get the fake's UART-sized buffer (the product's
  // transmit buffer). With a `link_path` the terminal is also reached
  // through a symlink there, as /dev/serial/by-id names a device. Throws
  // std::invalid_argument when the product has no such port,
  // std::system_error when the system refuses.
  ProductReceiver(ProductModel product, UbxPort port, std::string link_path = {});
  ~ProductReceiver();
  ProductReceiver(const ProductReceiver&) = delete;
  ProductReceiver& operator=(const ProductReceiver&) = delete;

  // The terminal plugged in now, and the link to it ("" without one).
  const std::string& slave_path() const { return fake_->slave_path(); }
  const std::string& link_path() const { return link_path_; }
  // Every byte written to the terminal plugged in now and every byte it put
  // on the line.
  FakeReceiver& fake() { return *fake_; }
  const ProductModel& product() const { return product_; }
  UbxPort port() const { return port_; }

  // Starts and stops the output (50 ms tick); answers come either way.
  void start();
  void stop();
  // Removes the link and hangs the terminal up.
  void unplug();
  // A new terminal behind the same link, sending as before. A power cycle
  // (a USB receiver unplugged, a UART one switched off) forgets what was set
  // in RAM: factory configuration and factory speed.
  void plug(bool power_cycled = true);
  // A reset: back to the factory configuration (NMEA once a second only, no
  // NAV-PVT), keeping its UART speed unless `factory_speed`.
  void reset_to_factory(bool factory_speed = false);
  // Turns the UART's speed limit off (on by default on a UART): a test that
  // wants NAV-PVT at 10 Hz at 9600 baud can then have it.
  void set_line_rate_limit(bool on);

  // The frames it understood (at its own speed), in order.
  std::vector<gps::UbxFrame> heard() const;
  ReceiverConfig config() const;
  ConfigRecord record() const;
  std::vector<Solution> solutions() const;
  OutputCount output() const;
  // Whether it understands and is understood now: USB, or the terminal's
  // speed equals its own.
  bool talking() const;
  // The NAV-PVT period it runs at now, in ms (0: NAV-PVT is off on its port).
  int nav_pvt_period_ms() const;

  // The configuration a product leaves the factory with.
  static ReceiverConfig factory_config(const ProductModel& product);

 private:
  struct State;
  void attach();  // a new fake, scripted
  std::optional<Bytes> on_frame(const FakeReceiver& fake, const gps::UbxFrame& frame);
  std::optional<Bytes> next_tick(const FakeReceiver& fake);

  ProductModel product_;
  UbxPort port_;
  std::string link_path_;
  std::shared_ptr<State> state_;
  bool started_ = false;
  std::unique_ptr<FakeReceiver> fake_;  // last: its thread stops before the state goes
};

// Whether `bytes` hold a UBX frame with a good checksum or an NMEA sentence
// with a good checksum.
bool holds_valid_ubx_or_nmea(const Bytes& bytes);

}  // namespace tervald::test

/*
 * Simulates complete GNSS receiver products on a pseudo-terminal, each with its own ports, factory
 * settings and configuration interface. A FakeReceiver carries the bytes and calls back from its
 * thread: on_frame() answers what the host sends, next_tick() produces navigation output on a 50
 * ms tick. Both work on one State under its mutex, so a setting accepted by the Configurator
 * shapes the very next tick. State outlives the FakeReceiver, which lets plug() attach a fresh
 * terminal with the old settings. When host and receiver speeds differ, input is only counted and
 * output turns into noise.
 */
#include "support/product_receiver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "gps/nav_pvt.h"
#include "gps/nav_pvt_payload.h"

namespace tervald::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kIdCfgPrt = 0x00;
constexpr std::uint8_t kIdCfgMsg = 0x01;
constexpr std::uint8_t kIdCfgRst = 0x04;
constexpr std::uint8_t kIdCfgRate = 0x08;
constexpr std::uint8_t kIdCfgCfg = 0x09;
constexpr std::uint8_t kIdCfgNav5 = 0x24;
constexpr std::uint8_t kIdCfgValset = 0x8A;
constexpr std::uint8_t kIdCfgValget = 0x8B;
constexpr std::uint8_t kIdCfgValdel = 0x8C;

// Bits of the layer mask: in VALSET the RAM bit decides whether the running configuration changes,
// while the flash bit is only noted in the record.
constexpr std::uint8_t kLayerRam = 0x01;
constexpr std::uint8_t kLayerFlash = 0x04;

// Configuration keys the products know (CFG-MSGOUT keys exist per port).
constexpr std::uint32_t kKeyDynModel = 0x20110021;
constexpr std::uint32_t kKeyRateMeas = 0x30210001;
constexpr std::uint32_t kKeyRateNav = 0x30210002;
constexpr std::uint32_t kKeyUart1Baud = 0x40520001;
// The port's number is added to the base, so 0x20910007 is NAV-PVT on UART1.
constexpr std::uint32_t kKeyNavPvtBase = 0x20910006;  // + port: I2C, UART1, UART2, USB, SPI
constexpr std::uint32_t kKeyGgaBase = 0x209100BA;
constexpr std::uint32_t kKeyRmcBase = 0x209100AB;
// CFG-<port>OUTPROT-UBX; -NMEA is one more. I2C, UART1, UART2, USB, SPI.
constexpr std::array<std::uint32_t, 5> kKeyOutProtUbx = {0x10720001, 0x10740001, 0x10760001,
                                                         0x10780001, 0x107A0001};

constexpr std::int64_t kStartMsOfDay = 12 * 3'600'000;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr int kTickMs = 50;

const std::array<std::uint32_t, 9> kUartSpeeds = {4800,   9600,   19200,  38400, 57600,
                                                  115200, 230400, 460800, 921600};

// Bits 28 to 30 of a key encode the size of its value: 0x30210001 gives 3, so two bytes. Zero
// marks an unknown size, which makes pairs() reject the message.
std::size_t value_size(std::uint32_t key) {
  switch ((key >> 28) & 0x07) {
    case 1:
    case 2:
      return 1;
    case 3:
      return 2;
    case 4:
      return 4;
    case 5:
      return 8;
    default:
      return 0;
  }
}

// Little-endian read; the caller has to make sure that at + n lies within b.
std::uint64_t get_le(const Bytes& b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

void add_le(Bytes& b, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes ack(std::uint8_t id, bool ok) {
  return FakeReceiver::ack_frame(id, ok);
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The checksum is the XOR of everything between '$' and '*', so it is computed before either is
// added.
std::string nmea(const std::string& body) {
  std::uint8_t x = 0;
  for (char c : body) x ^= static_cast<std::uint8_t>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", x);
  return "$" + body + tail;
}

// Milliseconds are cut to hundredths: 43'200'050 gives 120000.05.
std::string hhmmss(std::int64_t ms_of_day) {
  const std::int64_t s = ms_of_day / 1000;
  char t[16];
  std::snprintf(t, sizeof t, "%02d%02d%02d.%02d", static_cast<int>(s / 3600),
                static_cast<int>(s / 60 % 60), static_cast<int>(s % 60),
                static_cast<int>(ms_of_day % 1000 / 10));
  return t;
}

std::string gga_line(const std::string& talker, std::int64_t ms, int n) {
  char body[128];
  std::snprintf(body, sizeof body, "%sGGA,%s,4724.%05d,N,00832.50000,E,1,12,0.8,512.0,M,48.0,M,,",
                talker.c_str(), hhmmss(ms).c_str(), n % 100000);
  return nmea(body);
}

std::string rmc_line(const std::string& talker, std::int64_t ms, int n) {
  char body[128];
  std::snprintf(body, sizeof body, "%sRMC,%s,A,4724.%05d,N,00832.50000,E,0.0,0.0,290224,,,A",
                talker.c_str(), hhmmss(ms).c_str(), n % 100000);
  return nmea(body);
}

Bytes nav_pvt_frame(std::int64_t ms, int n) {
  // At noon iTOW comes to 345'600'000 + 18'000 + 43'200'000 = 388'818'000 ms.
  PvtWire w;
  // 2024-02-29 is the Thursday of its GPS week; GPS runs 18 s ahead of UTC.
  w.iTOW = static_cast<std::uint32_t>(4 * 86'400'000 + 18'000 + ms);
  w.hour = static_cast<std::uint8_t>(ms / 3'600'000);
  w.min = static_cast<std::uint8_t>(ms / 60'000 % 60);
  w.sec = static_cast<std::uint8_t>(ms / 1000 % 60);
  // The remainder of the second in nanoseconds: 250 ms gives 250'000'000.
  w.nano = static_cast<std::int32_t>(ms % 1000 * 1'000'000);
  w.valid = gps::kNavPvtValidDate | gps::kNavPvtValidTime | gps::kNavPvtFullyResolved;
  // One unit is 1e-7 degree, so each solution has its own latitude.
  w.lat = 474000000 + n;
  w.lon = 85400000;
  return gps::build_frame(gps::kNavPvtClass, gps::kNavPvtId, nav_pvt_payload(w));
}

// The MON-VER reply frames of a recording file, in order.
std::vector<Bytes> monver_payloads(const std::string& file) {
  const std::string path = std::string(TERVALD_TEST_DATA_DIR) + "/receivers/" + file;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  gps::UbxFrameParser parser;
  std::vector<Bytes> out;
  for (std::uint8_t b : bytes) {
    if (auto f = parser.push_byte(b);
        f && f->cls == gps::kUbxClassMon && f->id == gps::kUbxIdMonVer)
      out.push_back(f->payload);
  }
  return out;
}

Bytes recorded_monver(const std::string& file, std::size_t index) {
  const auto all = monver_payloads(file);
  // Throwing here stops a test at once when a recording is shorter than the index expects, instead
  // of giving a receiver an empty version reply.
  if (index >= all.size()) throw std::runtime_error(file + " holds too few MON-VER replies");
  return all[index];
}

std::int64_t unix_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool has_port(const ProductModel& p, UbxPort port) {
  return std::find(p.ports.begin(), p.ports.end(), port) != p.ports.end();
}

}  // namespace

// --- products ---

namespace products {

ProductModel m8() {
  ProductModel p;
  p.name = "u-blox M8";
  p.monver = recorded_monver("monver-replies.ubx", 1);  // PROTVER=18.00
  p.config = ConfigInterface::Legacy;
  p.ports = {UbxPort::I2c, UbxPort::Uart1, UbxPort::Usb, UbxPort::Spi};
  p.uart1_baud = 9600;
  return p;
}

ProductModel neo_m9n() {
  ProductModel p;
  p.name = "NEO-M9N";
  p.monver = recorded_monver("monver-replies.ubx", 2);  // PROTVER=32.01
  p.config = ConfigInterface::Both;
  p.ports = {UbxPort::I2c, UbxPort::Uart1, UbxPort::Uart2, UbxPort::Usb, UbxPort::Spi};
  p.uart1_baud = 38400;
  return p;
}

ProductModel zed_f9p() {
  ProductModel p;
  p.name = "ZED-F9P";
  p.monver = recorded_monver("monver-replies.ubx", 4);  // PROTVER=27.50
  p.config = ConfigInterface::Both;
  p.ports = {UbxPort::I2c, UbxPort::Uart1, UbxPort::Uart2, UbxPort::Usb, UbxPort::Spi};
  p.uart1_baud = 38400;
  return p;
}

ProductModel zed_f9r() {
  ProductModel p = zed_f9p();
  p.name = "ZED-F9R";
  p.monver = recorded_monver("monver-replies.ubx", 5);  // PROTVER=33.40
  return p;
}

ProductModel max_m10s(std::uint32_t uart1_baud) {
  ProductModel p;
  p.name = "MAX-M10S";
  p.monver = recorded_monver("monver-m10-be122.ubx", 0);  // PROTVER=34.10, no MOD=
  p.config = ConfigInterface::KeysOnly;
  p.ports = {UbxPort::I2c, UbxPort::Uart1, UbxPort::Spi};
  p.uart1_baud = uart1_baud;
  // The data sheet's default-performance figure for four constellations.
  p.max_nav_hz = 4;
  return p;
}

ProductModel neo_f10n() {
  ProductModel p;
  p.name = "NEO-F10N";
  p.monver = FakeReceiver::monver_payload(
      {"FWVER=SPGL1L5 6.00", "PROTVER=40.00", "MOD=NEO-F10N", "GPS;GAL;BDS", "SBAS;QZSS", "NAVIC"});
  // Software and hardware version as the F10 reports them; monver_payload
  // fills in an M8's.
  std::fill(p.monver.begin(), p.monver.begin() + 40, 0);
  const std::string_view sw = "EXT SPGL1L5 6.00", hw = "000A0000";
  // 16 and 8 characters fit the 30-byte software and 10-byte hardware fields; a longer text would
  // run into what follows.
  std::copy(sw.begin(), sw.end(), p.monver.begin());
  std::copy(hw.begin(), hw.end(), p.monver.begin() + 30);
  p.config = ConfigInterface::KeysOnly;
  p.ports = {UbxPort::I2c, UbxPort::Uart1, UbxPort::Spi};
  p.uart1_baud = 38400;
  return p;
}

// With interface None, on_frame() records what it hears but never answers, and next_tick() leaves
// NAV-PVT out.
ProductModel nmea_4800() {
  ProductModel p;
  p.name = "NMEA receiver";
  p.config = ConfigInterface::None;
  p.ports = {UbxPort::Uart1};
  p.uart1_baud = 4800;
  p.talker = "GP";
  p.tx_buffer = 512;
  return p;
}

// Refusals become acknowledgements, so configuration looks successful to the host although no
// NAV-PVT ever follows.
ProductModel acks_never_nav_pvt() {
  ProductModel p = m8();
  p.name = "u-blox M8 without NAV-PVT";
  p.sends_nav_pvt = false;
  p.acks_everything = true;
  return p;
}

}  // namespace products

std::vector<CatalogueEntry> receiver_catalogue() {
  return {
      {"M8 on USB", products::m8(), UbxPort::Usb},
      {"M8 on UART1", products::m8(), UbxPort::Uart1},
      {"M9N on USB", products::neo_m9n(), UbxPort::Usb},
      {"M9N on UART1", products::neo_m9n(), UbxPort::Uart1},
      {"ZED-F9P on UART1", products::zed_f9p(), UbxPort::Uart1},
      {"ZED-F9R on USB", products::zed_f9r(), UbxPort::Usb},
      {"MAX-M10S at 9600", products::max_m10s(9600), UbxPort::Uart1},
      {"MAX-M10S at 38400", products::max_m10s(38400), UbxPort::Uart1},
      {"NEO-F10N on UART1", products::neo_f10n(), UbxPort::Uart1},
      {"NMEA receiver at 4800", products::nmea_4800(), UbxPort::Uart1},
      {"acknowledges, never NAV-PVT", products::acks_never_nav_pvt(), UbxPort::Usb},
  };
}

// --- the running receiver ---

struct ProductReceiver::State {
  // on_frame() takes this while the fake's own lock is held. Code that holds mu must therefore not
  // call a method of the fake that locks, or the two threads could wait for each other.
  mutable std::mutex mu;
  ReceiverConfig config;
  ConfigRecord record;
  std::vector<gps::UbxFrame> heard;
  std::vector<Solution> solutions;
  OutputCount output;
  // One tick early because next_tick() advances first, so the first tick falls on exactly
  // 12:00:00.000.
  std::int64_t ms_of_day = kStartMsOfDay - kTickMs;
  int next_solution = 0;
  bool line_rate_limit = true;
  // UART transmit buffer: bytes still in it at `drained_at`.
  double tx_level = 0;
  Clock::time_point drained_at = Clock::now();
  std::uint32_t noise_seed = 0x2545F491;
};

ReceiverConfig ProductReceiver::factory_config(const ProductModel& product) {
  ReceiverConfig c;
  c.uart1_baud = product.uart1_baud;
  return c;
}

ProductReceiver::ProductReceiver(ProductModel product, UbxPort port, std::string link_path)
    : product_(std::move(product)),
      port_(port),
      link_path_(std::move(link_path)),
      state_(std::make_shared<State>()) {
  // Checked before attach(), so a wrong port opens no terminal and creates no link.
  if (!has_port(product_, port_)) throw std::invalid_argument(product_.name + " has no such port");
  state_->config = factory_config(product_);
  attach();
}

ProductReceiver::~ProductReceiver() {
  // hang_up() waits until the fake is done, so no callback can reach this object while its members
  // are destroyed.
  unplug();
}

void ProductReceiver::attach() {
  auto fake = std::make_unique<FakeReceiver>();
  // The callbacks keep this raw pointer; it stays valid for them because fake_ owns the fake that
  // calls them.
  FakeReceiver* f = fake.get();
  // USB has no UART buffer, so its output stays unbounded.
  if (port_ != UbxPort::Usb) f->set_uart_buffer(product_.tx_buffer);
  // Installed before the link appears, so a host that opens the link at once already gets answers.
  f->set_frame_handler([this, f](const gps::UbxFrame& frame) { return on_frame(*f, frame); });
  fake_ = std::move(fake);
  if (!link_path_.empty()) {
    // Atomically, as udev does: a new link renamed over the old one.
    const std::string tmp = link_path_ + ".new";
    // create_symlink fails on an existing name, so a leftover from an interrupted run is removed
    // first.
    std::filesystem::remove(tmp);
    std::filesystem::create_symlink(f->slave_path(), tmp);
    std::filesystem::rename(tmp, link_path_);
  }
  if (started_) start();
}

void ProductReceiver::unplug() {
  // The link goes first, as udev removes it: a dangling one would name the
  // next terminal that gets the same number.
  if (!link_path_.empty()) {
    // The error_code form does not throw when the removal fails, which matters because the
    // destructor comes through here.
    std::error_code ec;
    std::filesystem::remove(link_path_, ec);
  }
  if (fake_) fake_->hang_up();
}

void ProductReceiver::plug(bool power_cycled) {
  if (power_cycled) reset_to_factory(true);
  // Destroying the old fake joins its thread before a new one starts, so two fakes never work on
  // the same State at once.
  fake_.reset();
  attach();
}

void ProductReceiver::start() {
  {
    std::lock_guard lock(state_->mu);
    // Time spent stopped must not count as draining time for the transmit buffer.
    state_->drained_at = Clock::now();
  }
  started_ = true;
  FakeReceiver* f = fake_.get();
  f->stream_or_idle(std::chrono::milliseconds(kTickMs), [this, f] { return next_tick(*f); });
}

void ProductReceiver::stop() {
  // Cleared so that a later plug() does not restart the output.
  started_ = false;
  fake_->stop_stream();
}

void ProductReceiver::reset_to_factory(bool factory_speed) {
  std::lock_guard lock(state_->mu);
  // With factory_speed false the UART keeps its current speed, say 115200, and a host on that
  // speed can still talk to the reset receiver.
  const std::uint32_t speed = state_->config.uart1_baud;
  state_->config = factory_config(product_);
  if (!factory_speed) state_->config.uart1_baud = speed;
}

void ProductReceiver::set_line_rate_limit(bool on) {
  std::lock_guard lock(state_->mu);
  state_->line_rate_limit = on;
}

std::vector<gps::UbxFrame> ProductReceiver::heard() const {
  std::lock_guard lock(state_->mu);
  return state_->heard;
}

ReceiverConfig ProductReceiver::config() const {
  std::lock_guard lock(state_->mu);
  return state_->config;
}

ConfigRecord ProductReceiver::record() const {
  std::lock_guard lock(state_->mu);
  return state_->record;
}

std::vector<Solution> ProductReceiver::solutions() const {
  std::lock_guard lock(state_->mu);
  return state_->solutions;
}

OutputCount ProductReceiver::output() const {
  std::lock_guard lock(state_->mu);
  return state_->output;
}

namespace {

// The navigation period, ms: what is set, never faster than the product
// reaches, on the 50 ms tick.
int solution_period_ms(const ProductModel& p, const ReceiverConfig& c) {
  const int set = static_cast<int>(c.meas_rate_ms) * std::max<int>(1, c.nav_rate);
  // Rounded up, so the product's limit is never exceeded: 4 Hz gives 250 ms, 3 Hz gives 334, which
  // the last line raises to 350.
  const int fastest = (1000 + p.max_nav_hz - 1) / p.max_nav_hz;
  const int period = std::max(set, fastest);
  return (period + kTickMs - 1) / kTickMs * kTickMs;
}

bool speeds_match(UbxPort port, const ReceiverConfig& c, std::uint32_t line) {
  // USB has no baud rate, so any line setting matches.
  return port == UbxPort::Usb || line == c.uart1_baud;
}

// Deterministic garbage as a UART reading at `line` makes of `n` bytes sent
// at `own`: never a UBX sync byte nor a '$', so no frame and no sentence.
Bytes garble(std::size_t n, std::uint32_t own, std::uint32_t line, std::uint32_t& seed) {
  if (n == 0) return {};
  // A slower reader sees fewer characters: 100 bytes sent at 38400 and read at 9600 become 25. A
  // faster reader gets n, and a line speed of 0 counts as the sender's own.
  const std::uint64_t slower = std::min(own, line == 0 ? own : line);
  const std::size_t count = std::max<std::size_t>(1, n * slower / own);
  Bytes out;
  out.reserve(count);
  while (out.size() < count) {
    seed = seed * 1664525u + 1013904223u;
    const auto b = static_cast<std::uint8_t>(seed >> 24);
    if (b == 0xB5 || b == '$' || b == '!') continue;
    out.push_back(b);
  }
  return out;
}

}  // namespace

bool ProductReceiver::talking() const {
  const std::uint32_t line = fake_->line_speed();
  std::lock_guard lock(state_->mu);
  return speeds_match(port_, state_->config, line);
}

int ProductReceiver::nav_pvt_period_ms() const {
  std::lock_guard lock(state_->mu);
  const auto& c = state_->config;
  const auto slot = static_cast<std::size_t>(port_);
  if (!product_.sends_nav_pvt || c.nav_pvt_rate[slot] == 0 || !c.out_ubx[slot]) return 0;
  // The message rate counts solutions: a 250 ms period and a rate of 2 give 500.
  return solution_period_ms(product_, c) * c.nav_pvt_rate[slot];
}

std::optional<Bytes> ProductReceiver::next_tick(const FakeReceiver& fake) {
  const std::uint32_t line = fake.line_speed();
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  const ReceiverConfig& c = s.config;
  s.ms_of_day = (s.ms_of_day + kTickMs) % kDayMs;
  const std::int64_t ms = s.ms_of_day;
  // An empty block keeps the stream alive, where nullopt would end it. Solutions sit on multiples
  // of the period since midnight, e.g. 43'200'000 and 43'200'250 for 250 ms.
  if (ms % solution_period_ms(product_, c) != 0) return Bytes{};

  const auto slot = static_cast<std::size_t>(port_);
  Solution sol;
  // Numbered even when nothing gets sent, so a dropped message shows as a solution without its
  // flag.
  sol.n = s.next_solution++;
  sol.ms_of_day = ms;
  sol.sent_unix_us = unix_us();
  const bool uart = port_ != UbxPort::Usb;
  const Clock::time_point now = Clock::now();
  if (uart) {
    // A byte takes ten bits on the line (8N1), so 9600 baud drains 960 bytes a second, or 48 per
    // tick.
    const double drained =
        std::chrono::duration<double>(now - s.drained_at).count() * c.uart1_baud / 10.0;
    s.tx_level = std::max(0.0, s.tx_level - drained);
  }
  s.drained_at = now;
  // A message goes into the transmit buffer whole or not at all.
  auto fits = [&](std::size_t size) {
    if (!uart || !s.line_rate_limit) return true;
    // With 480 bytes waiting in a buffer of 512, a 70-byte sentence is dropped and the level stays
    // at 480, so a shorter message after it may still fit.
    if (s.tx_level + static_cast<double>(size) > static_cast<double>(product_.tx_buffer)) {
      ++s.output.dropped_messages;
      return false;
    }
    s.tx_level += static_cast<double>(size);
    return true;
  };

  Bytes out;
  bool rmc = false;
  const std::uint8_t pvt_rate = c.nav_pvt_rate[slot];
  if (product_.sends_nav_pvt && product_.config != ConfigInterface::None && pvt_rate > 0 &&
      c.out_ubx[slot] && sol.n % pvt_rate == 0) {
    const Bytes frame = nav_pvt_frame(ms, sol.n);
    if (fits(frame.size())) {
      out.insert(out.end(), frame.begin(), frame.end());
      sol.nav_pvt = true;
    }
  }
  // NMEA goes out at most once a second, on solutions at a whole second; its rates work only as on
  // and off here, not as divisors.
  if (ms % 1000 == 0 && c.out_nmea[slot]) {
    if (c.gga_rate[slot] > 0) {
      const std::string line_text = gga_line(product_.talker, ms, sol.n);
      if (fits(line_text.size())) {
        out.insert(out.end(), line_text.begin(), line_text.end());
        sol.gga = true;
      }
    }
    if (c.rmc_rate[slot] > 0) {
      const std::string line_text = rmc_line(product_.talker, ms, sol.n);
      if (fits(line_text.size())) {
        out.insert(out.end(), line_text.begin(), line_text.end());
        rmc = true;
      }
    }
  }
  // Decided after the buffer accounting, because the receiver sends its messages whatever the
  // host's speed; the host just reads noise, so none of them counts as delivered.
  if (!speeds_match(port_, c, line)) {
    out = garble(out.size(), c.uart1_baud, line, s.noise_seed);
    s.output.noise_bytes += out.size();
    sol.noise = !out.empty();
    sol.nav_pvt = sol.gga = rmc = false;
  }
  if (sol.nav_pvt) ++s.output.nav_pvt;
  if (sol.gga) ++s.output.gga;
  if (rmc) ++s.output.rmc;
  // Also recorded when out is empty, so the list has one entry for each solution.
  s.solutions.push_back(sol);
  return out;
}

// --- configuration ---

namespace {

// Default-constructed it means refusal. new_speed is handed back instead of applied, because the
// acknowledgement still has to leave at the old speed.
struct Outcome {
  bool ok = false;
  Bytes reply;  // sent before the acknowledgement
  std::optional<std::uint32_t> new_speed;
};

// Carries out one CFG message against the configuration and record it refers to. Both live in
// State, so the caller must hold its mutex for as long as the object is used.
class Configurator {
 public:
  Configurator(const ProductModel& p, UbxPort port, ReceiverConfig& c, ConfigRecord& r)
      : p_(p), port_(port), c_(c), r_(r) {}

  // The size of `key`'s value when the product knows the key, else 0.
  std::size_t known(std::uint32_t key) const {
    if (key == kKeyDynModel || key == kKeyRateMeas || key == kKeyRateNav) return value_size(key);
    // Zero doubles as unknown: a key for a port that the product lacks is treated like one it has
    // never heard of.
    if (key == kKeyUart1Baud) return has_port(p_, UbxPort::Uart1) ? 4 : 0;
    if (auto port = msgout_port(key)) return has_port(p_, *port) ? 1 : 0;
    if (auto port = outprot_port(key)) return has_port(p_, *port) ? 1 : 0;
    return 0;
  }

  std::uint64_t get(std::uint32_t key) const {
    if (key == kKeyDynModel) return c_.dyn_model;
    if (key == kKeyRateMeas) return c_.meas_rate_ms;
    if (key == kKeyRateNav) return c_.nav_rate;
    if (key == kKeyUart1Baud) return c_.uart1_baud;
    if (auto port = msgout_port(key)) return msgout_slot(key)[static_cast<std::size_t>(*port)];
    if (auto port = outprot_port(key)) {
      const auto i = static_cast<std::size_t>(*port);
      // The low half tells the protocols apart: 0x10740001 is UBX output on UART1, 0x10740002
      // NMEA.
      return (key & 0xFFFF) == 1 ? c_.out_ubx[i] : c_.out_nmea[i];
    }
    return 0;
  }

  // Whether `value` may be set; a refused value refuses the whole message.
  bool valid(std::uint32_t key, std::uint64_t value) const {
    if (key == kKeyRateMeas) return value >= 25;
    if (key == kKeyRateNav) return value >= 1 && value <= 127;
    if (key == kKeyDynModel) return value <= 12;
    if (key == kKeyUart1Baud)
      return std::find(kUartSpeeds.begin(), kUartSpeeds.end(), value) != kUartSpeeds.end();
    return true;
  }

  void set(std::uint32_t key, std::uint64_t value, Outcome& o) {
    if (key == kKeyDynModel) c_.dyn_model = static_cast<std::uint8_t>(value);
    if (key == kKeyRateMeas) c_.meas_rate_ms = static_cast<std::uint16_t>(value);
    if (key == kKeyRateNav) c_.nav_rate = static_cast<std::uint16_t>(value);
    // Not written to c_ here; on_frame() applies it once the reply is built.
    if (key == kKeyUart1Baud) o.new_speed = static_cast<std::uint32_t>(value);
    if (auto port = msgout_port(key))
      msgout_slot(key)[static_cast<std::size_t>(*port)] = static_cast<std::uint8_t>(value);
    if (auto port = outprot_port(key)) {
      const auto i = static_cast<std::size_t>(*port);
      ((key & 0xFFFF) == 1 ? c_.out_ubx[i] : c_.out_nmea[i]) = value != 0;
    }
  }

  Outcome handle(const gps::UbxFrame& f) {
    const bool legacy = p_.config == ConfigInterface::Legacy || p_.config == ConfigInterface::Both;
    const bool keys = p_.config == ConfigInterface::Both || p_.config == ConfigInterface::KeysOnly;
    switch (f.id) {
      case kIdCfgValset:
        // A product without the key interface refuses VALSET, but the requested layers are still
        // noted, so a test sees what the host tried to store.
        return keys ? valset(f.payload) : refuse_but_note_layers(f.payload);
      case kIdCfgValget:
        return keys ? valget(f.payload) : Outcome{};
      case kIdCfgValdel:
        return keys ? valdel(f.payload) : Outcome{};
      case kIdCfgCfg:
        return cfg_cfg(f.payload);
      case kIdCfgNav5:
        return legacy ? nav5(f.payload) : Outcome{};
      case kIdCfgRate:
        return legacy ? rate(f.payload) : Outcome{};
      case kIdCfgMsg:
        return legacy ? msg(f.payload) : Outcome{};
      case kIdCfgPrt:
        return legacy ? prt(f.payload) : Outcome{};
      default:
        return Outcome{};
    }
  }

 private:
  static std::optional<UbxPort> msgout_port(std::uint32_t key) {
    for (std::uint32_t base : {kKeyNavPvtBase, kKeyGgaBase, kKeyRmcBase}) {
      // The three ranges of five do not overlap; 0x209100BB lies 1 above the GGA base, so UART1.
      if (key >= base && key < base + 5) return static_cast<UbxPort>(key - base);
    }
    return std::nullopt;
  }
  static std::optional<UbxPort> outprot_port(std::uint32_t key) {
    for (std::size_t i = 0; i < kKeyOutProtUbx.size(); ++i) {
      if (key == kKeyOutProtUbx[i] || key == kKeyOutProtUbx[i] + 1) return static_cast<UbxPort>(i);
    }
    return std::nullopt;
  }
  // Falls back to the NAV-PVT rates, so call it only with a key that msgout_port() recognises.
  std::array<std::uint8_t, 6>& msgout_slot(std::uint32_t key) const {
    if (key >= kKeyGgaBase && key < kKeyGgaBase + 5) return c_.gga_rate;
    if (key >= kKeyRmcBase && key < kKeyRmcBase + 5) return c_.rmc_rate;
    return c_.nav_pvt_rate;
  }

  Outcome refuse_but_note_layers(const Bytes& payload) {
    if (payload.size() >= 2) r_.valset_layers.push_back(payload[1]);
    return Outcome{};
  }

  // Splits key/value pairs from `at` on; nullopt when malformed.
  static std::optional<std::vector<std::pair<std::uint32_t, std::uint64_t>>> pairs(const Bytes& p,
                                                                                   std::size_t at) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
    while (at < p.size()) {
      if (p.size() - at < 4) return std::nullopt;
      const auto key = static_cast<std::uint32_t>(get_le(p, at, 4));
      const std::size_t n = value_size(key);
      // The size comes from the key itself, so an unknown size leaves no way to find the next
      // pair. The subtraction cannot wrap, as at least four bytes remain here.
      if (n == 0 || p.size() - at - 4 < n) return std::nullopt;
      out.emplace_back(key, get_le(p, at + 4, n));
      // A measurement rate of 100 ms is 01 00 21 30 64 00, so at moves by 6.
      at += 4 + n;
    }
    return out;
  }

  Outcome valset(const Bytes& p) {
    if (p.size() < 4) return Outcome{};
    // Noted before any check, so refused messages appear in the record too.
    r_.valset_layers.push_back(p[1]);
    const auto kv = pairs(p, 4);
    if (p[0] > 1 || !kv) return Outcome{};
    if (!p_.acks_everything) {
      // All pairs are checked before the first is set, so a refused message changes nothing in the
      // configuration.
      for (const auto& [key, value] : *kv) {
        if (known(key) == 0 || !valid(key, value)) return Outcome{};
      }
    }
    Outcome o{true, {}, {}};
    const std::uint8_t layers = p[1];
    if (layers & kLayerFlash) r_.flash_written = true;
    if (!(layers & kLayerRam)) {
      r_.bbr_only_seen = true;
      return o;  // stored for the next start, the running configuration stays
    }
    for (const auto& [key, value] : *kv) {
      // With acks_everything the check above was skipped, so unknown keys can arrive here and are
      // passed over.
      if (known(key) != 0) set(key, value, o);
    }
    return o;
  }

  Outcome valget(const Bytes& p) {
    if (p.size() < 4 || p[0] != 0) return Outcome{};
    Bytes keys(p.begin() + 4, p.end());
    if (keys.size() % 4 != 0 || keys.empty()) return Outcome{};
    // Every layer reads as the running configuration; the default layer
    // (7) as the factory's.
    const ReceiverConfig factory = ProductReceiver::factory_config(p_);
    ReceiverConfig running = c_;
    // get() reads c_, so the factory values are swapped in for the loop; each way out below has to
    // put running back. The mutex held by the caller hides the swap.
    if (p[1] == 7) c_ = factory;
    Outcome o{true, {1, p[1], p[2], p[3]}, {}};
    for (std::size_t at = 0; at < keys.size(); at += 4) {
      const auto key = static_cast<std::uint32_t>(get_le(keys, at, 4));
      const std::size_t n = known(key);
      if (n == 0) {
        c_ = running;
        return Outcome{};
      }
      // Each entry is the key followed by its value, so one rate key adds 4 + 2 bytes to the
      // 4-byte header.
      add_le(o.reply, key, 4);
      add_le(o.reply, get(key), n);
    }
    c_ = running;
    o.reply = gps::build_frame(gps::kUbxClassCfg, kIdCfgValget, o.reply);
    return o;
  }

  Outcome valdel(const Bytes& p) {
    if (p.size() < 4) return Outcome{};
    for (std::size_t at = 4; at + 4 <= p.size(); at += 4) {
      // One unknown key refuses the message. Nothing is removed from the running configuration;
      // only a flash write is noted.
      if (known(static_cast<std::uint32_t>(get_le(p, at, 4))) == 0) return Outcome{};
    }
    if (p[1] & kLayerFlash) r_.flash_written = true;
    return Outcome{true, {}, {}};
  }

  Outcome cfg_cfg(const Bytes& p) {
    // Noted even for a message that is then refused as too short. The masks for clearing and
    // loading are not acted on.
    r_.cfg_cfg_seen = true;
    if (p.size() < 12) return Outcome{};
    if (get_le(p, 4, 4) != 0) r_.flash_written = true;  // saveMask
    return Outcome{true, {}, {}};
  }

  Outcome nav5(const Bytes& p) {
    if (p.empty()) {
      Bytes reply(36, 0);
      reply[0] = 0xFF;
      reply[1] = 0xFF;
      reply[2] = c_.dyn_model;
      return Outcome{true, gps::build_frame(gps::kUbxClassCfg, kIdCfgNav5, reply), {}};
    }
    if (p.size() != 36) return Outcome{};
    // Bit 0 of the mask selects the dynamic model; the other fields are accepted and ignored.
    if (get_le(p, 0, 2) & 0x0001) {
      if (!valid(kKeyDynModel, p[2])) return Outcome{};
      c_.dyn_model = p[2];
    }
    return Outcome{true, {}, {}};
  }

  Outcome rate(const Bytes& p) {
    if (p.empty()) {
      Bytes reply;
      add_le(reply, c_.meas_rate_ms, 2);
      add_le(reply, c_.nav_rate, 2);
      add_le(reply, 1, 2);
      return Outcome{true, gps::build_frame(gps::kUbxClassCfg, kIdCfgRate, reply), {}};
    }
    if (p.size() != 6) return Outcome{};
    const auto meas = get_le(p, 0, 2), nav = get_le(p, 2, 2);
    if (!valid(kKeyRateMeas, meas) || !valid(kKeyRateNav, nav)) return Outcome{};
    c_.meas_rate_ms = static_cast<std::uint16_t>(meas);
    c_.nav_rate = static_cast<std::uint16_t>(nav);
    return Outcome{true, {}, {}};
  }

  std::array<std::uint8_t, 6>* msg_slots(std::uint8_t cls, std::uint8_t id) const {
    if (cls == gps::kNavPvtClass && id == gps::kNavPvtId) return &c_.nav_pvt_rate;
    if (cls == 0xF0 && id == 0x00) return &c_.gga_rate;
    if (cls == 0xF0 && id == 0x04) return &c_.rmc_rate;
    // Messages without a slot are still acknowledged by msg(), and a poll reads their rates as 0.
    return nullptr;
  }

  Outcome msg(const Bytes& p) {
    if (p.size() < 2) return Outcome{};
    auto* slots = msg_slots(p[0], p[1]);
    // The length picks the form: 2 bytes poll, 3 set the rate on the port in use, 8 set all six
    // slots.
    if (p.size() == 2) {
      Bytes reply = {p[0], p[1]};
      for (std::size_t i = 0; i < 6; ++i) reply.push_back(slots ? (*slots)[i] : 0);
      return Outcome{true, gps::build_frame(gps::kUbxClassCfg, kIdCfgMsg, reply), {}};
    }
    if (p.size() == 3) {
      if (slots) (*slots)[static_cast<std::size_t>(port_)] = p[2];
      return Outcome{true, {}, {}};
    }
    if (p.size() == 8) {
      if (slots) std::copy(p.begin() + 2, p.end(), slots->begin());
      return Outcome{true, {}, {}};
    }
    return Outcome{};
  }

  Bytes prt_payload(UbxPort port) const {
    const auto i = static_cast<std::size_t>(port);
    Bytes b = {static_cast<std::uint8_t>(port), 0};
    add_le(b, 0, 2);  // txReady
    const bool uart = port == UbxPort::Uart1 || port == UbxPort::Uart2;
    add_le(b, uart ? 0x000008D0 : 0, 4);  // 8N1
    // UART2's speed is not modelled: it reads as 9600 and prt() ignores a new one.
    add_le(b, port == UbxPort::Uart1 ? c_.uart1_baud : uart ? 9600 : 0, 4);
    add_le(b, 0x0007, 2);  // in: UBX, NMEA, RTCM
    add_le(b, (c_.out_ubx[i] ? 1 : 0) | (c_.out_nmea[i] ? 2 : 0), 2);
    add_le(b, 0, 4);  // flags, reserved
    return b;
  }

  Outcome prt(const Bytes& p) {
    if (p.size() == 0 || p.size() == 1) {
      // An empty poll asks about the port it came in on; one byte names a port.
      const UbxPort port = p.empty() ? port_ : static_cast<UbxPort>(p[0]);
      if (p.size() == 1 && (p[0] > 4 || !has_port(p_, port))) return Outcome{};
      return Outcome{true, gps::build_frame(gps::kUbxClassCfg, kIdCfgPrt, prt_payload(port)), {}};
    }
    if (p.size() != 20 || p[0] > 4 || !has_port(p_, static_cast<UbxPort>(p[0]))) return Outcome{};
    const auto i = static_cast<std::size_t>(p[0]);
    Outcome o{true, {}, {}};
    if (p[0] == static_cast<std::uint8_t>(UbxPort::Uart1)) {
      const auto baud = static_cast<std::uint32_t>(get_le(p, 8, 4));
      // Refused before the output masks are touched, so a bad speed leaves the configuration as it
      // was.
      if (!valid(kKeyUart1Baud, baud)) return Outcome{};
      o.new_speed = baud;
    }
    const auto out_mask = get_le(p, 14, 2);
    c_.out_ubx[i] = (out_mask & 1) != 0;
    c_.out_nmea[i] = (out_mask & 2) != 0;
    return o;
  }

  const ProductModel& p_;
  UbxPort port_;
  ReceiverConfig& c_;
  ConfigRecord& r_;
};

}  // namespace

std::optional<Bytes> ProductReceiver::on_frame(const FakeReceiver& fake,
                                               const gps::UbxFrame& frame) {
  const std::uint32_t line = fake.line_speed();
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  if (!speeds_match(port_, s.config, line)) {
    // At the wrong speed nothing is understood: the frame is counted but neither recorded in heard
    // nor answered.
    ++s.record.garbled;
    return std::nullopt;
  }
  // Recorded before the interface check, so heard() also shows what was sent to a receiver that
  // never answers.
  s.heard.push_back(frame);
  if (product_.config == ConfigInterface::None) return std::nullopt;
  if (frame.cls == gps::kUbxClassMon && frame.id == gps::kUbxIdMonVer && frame.payload.empty()) {
    if (product_.monver.empty()) return std::nullopt;
    return gps::build_frame(gps::kUbxClassMon, gps::kUbxIdMonVer, product_.monver);
  }
  // A reset has no acknowledgement.
  if (frame.cls != gps::kUbxClassCfg || frame.id == kIdCfgRst) return std::nullopt;

  Configurator configurator(product_, port_, s.config, s.record);
  Outcome o = configurator.handle(frame);
  // A refused Outcome has no reply, so acks_everything then sends the bare acknowledgement.
  const bool ok = o.ok || product_.acks_everything;
  ++(ok ? s.record.acks : s.record.naks);
  Bytes reply = ok ? cat(std::move(o.reply), ack(frame.id, true)) : ack(frame.id, false);
  // The acknowledgement is queued at the old speed; the new one holds from
  // the next byte on.
  if (ok && o.new_speed) s.config.uart1_baud = *o.new_speed;
  return reply;
}

// --- checks ---

bool holds_valid_ubx_or_nmea(const Bytes& bytes) {
  gps::UbxFrameParser parser;
  for (std::uint8_t b : bytes) {
    if (parser.push_byte(b)) return true;
    if (parser.take_recovered()) return true;
  }
  parser.finish();
  if (parser.take_recovered()) return true;
  // NMEA: '$' or '!', text, '*', two hex digits of the XOR of the text.
  for (std::size_t start = 0; start < bytes.size(); ++start) {
    if (bytes[start] != '$' && bytes[start] != '!') continue;
    std::uint8_t x = 0;
    // Each start looks at no more than 99 further bytes, which bounds the search on long noise.
    for (std::size_t i = start + 1; i < bytes.size() && i < start + 100; ++i) {
      if (bytes[i] == '*') {
        if (i + 2 >= bytes.size()) break;
        char hex[3] = {static_cast<char>(bytes[i + 1]), static_cast<char>(bytes[i + 2]), 0};
        char* end = nullptr;
        const long v = std::strtol(hex, &end, 16);
        // Both digits have to be consumed: "$A*41" passes, since 'A' is 0x41.
        if (end == hex + 2 && v == x) return true;
        break;
      }
      // A new '$' or a line end breaks off this candidate; the outer loop tries the later start by
      // itself.
      if (bytes[i] == '$' || bytes[i] == '\r' || bytes[i] == '\n') break;
      x ^= bytes[i];
    }
  }
  return false;
}

}  // namespace tervald::test

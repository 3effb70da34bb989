// The receivers people fit, each answering as its product does, on USB or a
// UART and at its factory speed: the daemon ends in the mode the product
// allows, stores its NAV-PVT at the rate it can deliver, says what it did,
// and never writes the receiver's flash.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../daemon_run.h"
#include "gps/nav_pvt.h"
#include "gps/nav_pvt_payload.h"
#include "support/fake_receiver.h"
#include "support/product_receiver.h"
#include "support/test_database.h"
#include "support/wait.h"

namespace tervald::test {
namespace {

using namespace std::chrono_literals;

struct Expected {
  const char* entry;           // the catalogue's name
  std::uint32_t baud;          // the configured speed
  bool ubx;                    // the mode it ends in
  int nav_pvt_hz;              // the rate its rows come at (UBX mode)
  std::uint32_t final_speed;   // the receiver's UART speed at the end (0: USB)
  std::vector<std::string> lines;  // each logged at least once, as "LEVEL text"
};

const Expected kTable[] = {
    {"M8 on USB", 115200, true, 10, 0,
     {"INFO detected M8 (protocol 18)", "INFO   NAV-PVT on USB: OK", "INFO running in UBX binary mode",
      "INFO NAV-PVT at 10 Hz"}},
    {"M8 on UART1", 115200, true, 10, 115200,
     {"WARN nothing valid from the receiver at 115200 baud for 3 s: looking for its speed",
      "INFO receiver found at 9600 baud", "INFO detected M8 (protocol 18)", "INFO   NAV-PVT on UART1: OK",
      "INFO moving the receiver from 9600 to 115200 baud", "INFO receiver now at 115200 baud",
      "INFO NAV-PVT at 10 Hz"}},
    {"M9N on USB", 115200, true, 10, 0,
     {"INFO detected M9 (protocol 32.01)", "INFO M9 configuration accepted", "INFO NAV-PVT at 10 Hz"}},
    {"M9N on UART1", 38400, true, 10, 38400,
     {"INFO detected M9 (protocol 32.01)", "INFO M9 configuration accepted", "INFO   NAV-PVT on UART1: OK",
      "INFO NAV-PVT at 10 Hz"}},
    {"ZED-F9P on UART1", 115200, true, 10, 115200,
     {"INFO receiver found at 38400 baud", "INFO detected M9 (protocol 27.5)", "INFO   NAV-PVT on UART1: OK",
      "INFO receiver now at 115200 baud", "INFO NAV-PVT at 10 Hz"}},
    {"ZED-F9R on USB", 115200, true, 10, 0,
     {"INFO detected M9 (protocol 33.4)", "INFO NAV-PVT at 10 Hz"}},
    {"MAX-M10S at 9600", 115200, true, 4, 115200,
     {"INFO receiver found at 9600 baud", "INFO detected u-blox M10 (protocol 34.1)",
      "INFO configuring u-blox M10: Airborne <2g, 10Hz, NAV-PVT",
      "INFO   CFG-MSGOUT-UBX_NAV_PVT_USB left out: the receiver does not know it",
      "INFO u-blox M10 configuration accepted", "INFO receiver now at 115200 baud",
      "WARN NAV-PVT at 4 Hz: the u-blox M10 does not reach 10 Hz with the satellite systems it tracks"}},
    {"MAX-M10S at 38400", 115200, true, 4, 115200,
     {"INFO receiver found at 38400 baud", "INFO detected u-blox M10 (protocol 34.1)",
      "INFO u-blox M10 configuration accepted", "INFO receiver now at 115200 baud",
      "WARN NAV-PVT at 4 Hz: the u-blox M10 does not reach 10 Hz with the satellite systems it tracks"}},
    {"NEO-F10N on UART1", 38400, true, 10, 38400,
     {"INFO detected u-blox F10 (protocol 40, NEO-F10N)",
      "INFO   CFG-MSGOUT-UBX_NAV_PVT_USB left out: the receiver does not know it",
      "INFO u-blox F10 configuration accepted", "INFO NAV-PVT at 10 Hz"}},
    {"NMEA receiver at 4800", 115200, false, 0, 4800,
     {"WARN could not detect receiver type", "INFO receiver found at 4800 baud",
      "WARN reading the receiver at 4800 baud, not the configured 115200 baud"}},
    {"acknowledges, never NAV-PVT", 115200, false, 0, 0,
     {"INFO running in UBX binary mode",
      "WARN no NAV-PVT from the u-blox M8 on USB although it accepted its configuration (CFG-MSG NAV-PVT rate = 1)",
      "INFO running in NMEA fallback mode"}},
};

// The solution a row came from: its latitude is 47.4 + n * 1e-7 (NAV-PVT),
// its GGA minutes 24 + n * 1e-5.
std::vector<long> row_solutions(SqlClient& sql, const char* protocol) {
  std::vector<long> out;
  // Polled before the daemon has made the table, too.
  const auto rows =
      sql.try_query(fmt::format("SELECT lat FROM TrackHistory WHERE protocol = '{}' ORDER BY id", protocol));
  if (!rows) return out;
  for (const auto& row : *rows) {
    const double lat = std::stod(row[0].value_or("0"));
    out.push_back(std::string_view(protocol) == "ubx" ? std::lround((lat - 47.4) * 1e7)
                                                      : std::lround(((lat - 47.0) * 60.0 - 24.0) * 1e5));
  }
  return out;
}

bool logged(const std::vector<std::string>& messages, const std::string& line) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.find(line) <= 1; });
}

void PrintTo(const Expected& ex, std::ostream* os) { *os << ex.entry; }

class ReceiverModels : public ::testing::TestWithParam<Expected> {};

TEST_P(ReceiverModels, EndInTheirModeWithTheirRows) {
  const Expected& ex = GetParam();
  const auto catalogue = receiver_catalogue();
  const auto entry = std::find_if(catalogue.begin(), catalogue.end(),
                                  [&](const CatalogueEntry& e) { return e.name == ex.entry; });
  ASSERT_NE(entry, catalogue.end()) << ex.entry;

  ScratchDatabase db;
  TempDir dir;
  ProductReceiver rx(entry->product, entry->port);
  rx.start();
  ConfigOptions options;
  options.gpsdevice = rx.slave_path();
  options.baud = ex.baud;
  const std::string conf = write_config(dir, db.config(), options);
  Process daemon(daemon_argv({"-c", conf}), daemon_env());

  // Set-up, with a search for the speed where it is needed, then rows.
  const char* protocol = ex.ubx ? "ubx" : "nmea";
  const long wanted = ex.ubx ? 4L * ex.nav_pvt_hz : 3L;
  ASSERT_TRUE(wait_until([&] { return static_cast<long>(row_solutions(db.sql(), protocol).size()) >= wanted; },
                         40s))
      << daemon.so_far();
  // A few more seconds as it is left: no reconfiguration, no new set-up.
  std::this_thread::sleep_for(3s);
  rx.stop();
  std::this_thread::sleep_for(500ms);
  daemon.signal(SIGINT);
  const auto r = daemon.wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->out;

  const auto messages = log_messages(r->out);
  for (const auto& line : ex.lines) EXPECT_TRUE(logged(messages, line)) << line << "\n" << r->out;
  EXPECT_FALSE(logged(messages, "INFO detected M9") && std::string(ex.entry).find("M10") != std::string::npos)
      << "an M10 is no M9";
  EXPECT_FALSE(logged(messages, "WARN no NAV-PVT from the receiver for 3 s")) << r->out;
  EXPECT_FALSE(logged(messages, "ERROR")) << r->out;
  // npos + 1 is 0: a line never logged comes before every other.
  const bool ends_in_ubx = r->out.rfind("running in UBX binary mode") + 1 >
                           r->out.rfind("running in NMEA fallback mode") + 1;
  EXPECT_EQ(ends_in_ubx, ex.ubx) << r->out;

  // Never the flash, never a save; what the daemon needs, in RAM.
  const ConfigRecord record = rx.record();
  EXPECT_FALSE(record.flash_written);
  EXPECT_FALSE(record.cfg_cfg_seen);
  for (const auto layers : record.valset_layers) EXPECT_EQ(layers, 0x03);
  const ReceiverConfig config = rx.config();
  if (ex.final_speed != 0) {
    EXPECT_EQ(config.uart1_baud, ex.final_speed);
  }
  // NMEA output is never switched off: a failed set-up cannot silence it.
  EXPECT_EQ(config.gga_rate[static_cast<std::size_t>(entry->port)], 1);
  EXPECT_TRUE(config.out_nmea[static_cast<std::size_t>(entry->port)]);

  if (!ex.ubx) {
    EXPECT_TRUE(row_solutions(db.sql(), "ubx").empty());
    return;
  }
  EXPECT_EQ(config.dyn_model, 7);
  EXPECT_EQ(config.meas_rate_ms, 100);
  EXPECT_EQ(config.nav_rate, 1);
  EXPECT_EQ(config.nav_pvt_rate[static_cast<std::size_t>(entry->port)], 1);

  // Every NAV-PVT it put on the line clean from the first row on is one row,
  // in order, at the rate the product delivers.
  const auto rows = row_solutions(db.sql(), "ubx");
  ASSERT_FALSE(rows.empty());
  std::vector<long> sent;
  std::map<long, std::int64_t> ms_of;
  for (const auto& s : rx.solutions()) {
    if (s.nav_pvt && !s.noise && s.n >= rows.front()) sent.push_back(s.n);
    ms_of[s.n] = s.ms_of_day;
  }
  // The last ten seconds hold no hole and nothing twice; earlier a speed
  // change may have cut one frame in two.
  const std::size_t tail = std::min<std::size_t>(sent.size(), static_cast<std::size_t>(ex.nav_pvt_hz) * 3);
  const std::vector<long> sent_tail(sent.end() - static_cast<std::ptrdiff_t>(tail), sent.end());
  ASSERT_GE(rows.size(), tail);
  const std::vector<long> rows_tail(rows.end() - static_cast<std::ptrdiff_t>(tail), rows.end());
  EXPECT_EQ(rows_tail, sent_tail);
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
  EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end()) << "a solution stored twice";
  const std::int64_t period_ms = 1000 / ex.nav_pvt_hz;
  for (std::size_t i = 1; i < rows_tail.size(); ++i) {
    EXPECT_EQ(ms_of[rows_tail[i]] - ms_of[rows_tail[i - 1]], period_ms) << "solution " << rows_tail[i];
  }
}

std::size_t occurrences(const std::string& out, const std::string& text) {
  std::size_t n = 0;
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

// The speed found is the one a replugged receiver is reopened at; one that
// lost it in a power cycle is looked for again.
TEST(ReceiverSpeed, AReplugKeepsTheSpeedFoundAndAPowerCycleIsFoundAgain) {
  ScratchDatabase db;
  TempDir dir;
  ProductReceiver rx(products::max_m10s(9600), UbxPort::Uart1, dir.file("gps-by-id"));
  rx.start();
  ConfigOptions options;
  options.gpsdevice = rx.link_path();
  const std::string conf = write_config(dir, db.config(), options);
  Process daemon(daemon_argv({"-c", conf}), daemon_env());
  const auto ubx_rows_grow = [&] {
    const std::size_t before = row_solutions(db.sql(), "ubx").size();
    return wait_until([&] { return row_solutions(db.sql(), "ubx").size() >= before + 8; }, 40s);
  };
  ASSERT_TRUE(ubx_rows_grow()) << daemon.so_far();
  ASSERT_EQ(occurrences(daemon.out_so_far(), "receiver now at 115200 baud"), 1u) << daemon.so_far();

  // Unplugged and back with its settings (a backup battery): opened at the
  // speed it was moved to, set up without a search.
  rx.unplug();
  ASSERT_TRUE(daemon.wait_for_output("receiver lost", 10s)) << daemon.so_far();
  rx.plug(false);
  rx.start();
  ASSERT_TRUE(daemon.wait_for_output("receiver back after", 10s)) << daemon.so_far();
  ASSERT_TRUE(ubx_rows_grow()) << daemon.so_far();
  EXPECT_EQ(occurrences(daemon.out_so_far(), "looking for its speed"), 1u) << daemon.so_far();

  // A power cycle without one: back at 9600, found and moved again.
  rx.unplug();
  rx.plug(true);
  rx.start();
  ASSERT_TRUE(wait_until([&] { return occurrences(daemon.out_so_far(), "receiver now at 115200 baud") == 2; }, 40s))
      << daemon.so_far();
  ASSERT_TRUE(ubx_rows_grow()) << daemon.so_far();
  daemon.signal(SIGINT);
  const auto r = daemon.wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(occurrences(r->out, "receiver found at 9600 baud"), 2u) << r->out;
  EXPECT_EQ(occurrences(r->out, "detecting receiver type..."), 5u) << r->out;
  EXPECT_EQ(rx.config().uart1_baud, 115200u);
  const auto rows = row_solutions(db.sql(), "ubx");
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
  EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end()) << "a solution stored twice";
}

// A receiver reset to its factory settings sends one burst of NMEA a second:
// it is talking, and the set-up comes 3 s after its last NAV-PVT, not when
// a second passes without a byte.
TEST(ReceiverReset, OneHzAfterAResetIsSetUpAgainThreeSecondsLater) {
  ScratchDatabase db;
  TempDir dir;
  ProductReceiver rx(products::neo_m9n(), UbxPort::Usb);
  rx.start();
  ConfigOptions options;
  options.gpsdevice = rx.slave_path();
  const std::string conf = write_config(dir, db.config(), options);
  Process daemon(daemon_argv({"-c", conf}), daemon_env());
  ASSERT_TRUE(wait_until([&] { return row_solutions(db.sql(), "ubx").size() >= 20; }, 20s)) << daemon.so_far();
  rx.reset_to_factory();
  ASSERT_TRUE(daemon.wait_for_output("detecting and configuring it again", 15s)) << daemon.so_far();
  ASSERT_TRUE(wait_until([&] { return occurrences(daemon.out_so_far(), "running in UBX binary mode") == 2; }, 15s))
      << daemon.so_far();
  daemon.signal(SIGINT);
  const auto r = daemon.wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  // The last NAV-PVT sent before the WARN, on the system clock, against the
  // WARN's time stamp (both UTC).
  const auto warn = lines_starting(r->out, "no NAV-PVT from the receiver for 3 s");
  ASSERT_EQ(warn.size(), 1u) << r->out;
  const long warned_ms = stamp_ms(warn.front());
  long last_ms = -1;
  for (const auto& s : rx.solutions()) {
    const long sent_ms = static_cast<long>(s.sent_unix_us / 1000 % 86'400'000);
    if (s.nav_pvt && sent_ms < warned_ms) last_ms = std::max(last_ms, sent_ms);
  }
  ASSERT_GE(last_ms, 0);
  EXPECT_GE(warned_ms - last_ms, 3000) << r->out;
  EXPECT_LE(warned_ms - last_ms, 4500) << r->out;
}

// --nmea-only sends the receiver nothing, but still finds its speed.
TEST(ReceiverSpeed, NmeaOnlyFindsTheSpeedWithoutAWordToTheReceiver) {
  ScratchDatabase db;
  TempDir dir;
  ProductReceiver rx(products::m8(), UbxPort::Uart1);
  rx.start();
  ConfigOptions options;
  options.gpsdevice = rx.slave_path();
  const std::string conf = write_config(dir, db.config(), options);
  Process daemon(daemon_argv({"-c", conf, "--nmea-only"}), daemon_env());
  ASSERT_TRUE(wait_until([&] { return row_solutions(db.sql(), "nmea").size() >= 3; }, 30s)) << daemon.so_far();
  daemon.signal(SIGINT);
  const auto r = daemon.wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  const auto messages = log_messages(r->out);
  for (const std::string line : {"INFO receiver found at 9600 baud",
                                 "WARN reading the receiver at 9600 baud, not the configured 115200 baud"}) {
    EXPECT_TRUE(logged(messages, line)) << line << "\n" << r->out;
  }
  EXPECT_EQ(occurrences(r->out, "detecting receiver type..."), 0u) << r->out;
  EXPECT_TRUE(rx.fake().received().empty()) << rx.fake().received().size() << " bytes sent to the receiver";
  EXPECT_EQ(rx.config().uart1_baud, 9600u);
}

// A u-blox 7 takes the M8's configuration but sends an 84-byte NAV-PVT: one
// WARN says why it is read as NMEA, and no set-up again and again, nor a
// line per frame, follows.
TEST(ReceiverNavPvtLength, AShortNavPvtEndsInNmeaModeWithOneWarn) {
  ScratchDatabase db;
  TempDir dir;
  FakeReceiver rx;
  rx.answer_monver_with("PROTVER=14.00");
  rx.answer_cfg_default(FakeReceiver::CfgReply::Ack);
  // 10 Hz for 8 s: NAV-PVT of 84 bytes, a GGA each second.
  std::vector<Bytes> blocks;
  for (int i = 0; i < 80; ++i) {
    PvtWire w;
    w.sec = static_cast<std::uint8_t>(i / 10);
    w.nano = i % 10 * 100'000'000;
    Bytes block = gps::build_frame(gps::kNavPvtClass, gps::kNavPvtId, nav_pvt_payload(w, 84));
    if (i % 10 == 0) {
      const std::string body = fmt::format("GPGGA,1200{:02d}.00,4724.00000,N,00832.50000,E,1,08,0.9,500.0,M,48.0,M,,", i / 10);
      std::uint8_t sum = 0;
      for (const char c : body) sum ^= static_cast<std::uint8_t>(c);
      const std::string line = fmt::format("${}*{:02X}\r\n", body, sum);
      block.insert(block.end(), line.begin(), line.end());
    }
    blocks.push_back(std::move(block));
  }
  rx.stream_blocks(100ms, blocks, false);
  ConfigOptions options;
  options.gpsdevice = rx.slave_path();
  const std::string conf = write_config(dir, db.config(), options);
  Process daemon(daemon_argv({"-c", conf}), daemon_env());
  ASSERT_TRUE(wait_until([&] { return row_solutions(db.sql(), "nmea").size() >= 5; }, 20s)) << daemon.so_far();
  daemon.signal(SIGINT);
  const auto r = daemon.wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(occurrences(r->out, "WARN NAV-PVT from the u-blox M8 has 84 bytes, not the 92 this daemon reads"), 1u)
      << r->out;
  EXPECT_EQ(occurrences(r->out, "running in NMEA fallback mode"), 1u) << r->out;
  EXPECT_EQ(occurrences(r->out, "detecting receiver type..."), 1u) << r->out;
  // At most one line a second for the frames, each with its count.
  const std::size_t parse_warns = occurrences(r->out, "failed to parse NAV-PVT");
  EXPECT_GE(parse_warns, 1u);
  EXPECT_LE(parse_warns, 10u) << r->out;
  EXPECT_TRUE(row_solutions(db.sql(), "ubx").empty());
}

INSTANTIATE_TEST_SUITE_P(Catalogue, ReceiverModels, ::testing::ValuesIn(kTable),
                         [](const ::testing::TestParamInfo<Expected>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.entry)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace tervald::test

// The whole per-byte receive path over a minute of a 10 Hz receiver: every
// byte through the frame finder, the rest through the line buffer, and the
// completed NAV-PVT frames and GGA lines turned into fixes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "gps/nav_pvt.h"
#include "legacy_gga.h"
#include "gps/nmea.h"
#include "gps/stream_decoder.h"
#include "gps/ubx.h"

// Counts heap allocations, to show there are none per byte.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Out of line, so that the compiler does not pair a new-expression with the
// free() inside and warn about a mismatch that is not there.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace tervald::gps;

void put_le(Bytes& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void append_sentence(Bytes& out, const std::string& body) {
  std::uint8_t x = 0;
  for (char c : body) x ^= static_cast<std::uint8_t>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", x);
  out.push_back('$');
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), tail, tail + 5);
}

// What a u-blox 8 configured for NAV-PVT at 10 Hz, with its default NMEA
// still on, sends in one epoch: NAV-PVT, then RMC, VTG, GGA, four GSA, nine
// GSV over four constellations, GLL.
void append_epoch(Bytes& out, int n) {
  Bytes pvt(92, 0);
  put_le(pvt, 4, 2024, 2);
  pvt[6] = 3;
  pvt[7] = 24;
  pvt[8] = 20;
  pvt[9] = static_cast<std::uint8_t>(n / 600 % 60);
  pvt[10] = static_cast<std::uint8_t>(n / 10 % 60);
  pvt[11] = 0x07;
  put_le(pvt, 16, static_cast<std::uint32_t>(n % 10 * 100000000), 4);
  pvt[20] = 3;
  pvt[21] = 0x01;
  pvt[23] = 14;
  put_le(pvt, 24, static_cast<std::uint32_t>(134250000 + n * 37), 4);
  put_le(pvt, 28, static_cast<std::uint32_t>(525125000 + n * 21), 4);
  put_le(pvt, 36, static_cast<std::uint32_t>(480000 + n * 3), 4);
  put_le(pvt, 40, 1500, 4);
  put_le(pvt, 44, 2500, 4);
  put_le(pvt, 60, 61000, 4);
  put_le(pvt, 64, 4512345, 4);
  put_le(pvt, 76, 125, 2);
  const Bytes frame = build_frame(kNavPvtClass, kNavPvtId, pvt);
  out.insert(out.end(), frame.begin(), frame.end());

  char t[16];
  std::snprintf(t, sizeof t, "2042%02d.%02d", n / 10 % 60, n % 10 * 10);
  char lat[16];
  char lon[16];
  std::snprintf(lat, sizeof lat, "5230.%05d", 75000 + n % 1000);
  std::snprintf(lon, sizeof lon, "01325.%05d", 50000 + n % 1000);
  const std::string time(t);
  append_sentence(out, "GNRMC," + time + ",A," + lat + ",N," + lon + ",E,118.6,45.1,240324,,,A");
  append_sentence(out, "GNVTG,45.1,T,,M,118.6,N,219.6,K,A");
  append_sentence(out, "GNGGA," + time + "," + lat + ",N," + lon +
                           ",E,1,14,0.82,480.0,M,39.1,M,,");
  append_sentence(out, "GNGSA,A,3,25,06,20,22,24,12,19,,,,,,1.45,0.82,1.20,1");
  append_sentence(out, "GNGSA,A,3,80,70,71,,,,,,,,,,1.45,0.82,1.20,2");
  append_sentence(out, "GNGSA,A,3,03,05,30,,,,,,,,,,1.45,0.82,1.20,3");
  append_sentence(out, "GNGSA,A,3,,,,,,,,,,,,,1.45,0.82,1.20,4");
  for (int i = 1; i <= 3; ++i) {
    append_sentence(out, "GPGSV,3," + std::to_string(i) +
                             ",12,06,65,086,24,12,41,070,28,20,08,158,31,22,17,120,31,1");
  }
  for (int i = 1; i <= 2; ++i) {
    append_sentence(out, "GLGSV,2," + std::to_string(i) + ",07,80,08,148,31,70,44,223,23,71,"
                                                          "30,301,35,85,04,223,,1");
  }
  for (int i = 1; i <= 2; ++i) {
    append_sentence(out, "GAGSV,2," + std::to_string(i) + ",06,03,52,110,33,05,30,060,29,30,"
                                                          "18,290,27,27,07,316,,7");
  }
  for (int i = 1; i <= 2; ++i) {
    append_sentence(out, "GBGSV,2," + std::to_string(i) + ",05,11,45,150,30,12,10,040,,34,"
                                                          "61,200,36,21,04,330,,1");
  }
  append_sentence(out, "GNGLL," + std::string(lat) + ",N," + lon + ",E," + time + ",A,A");
}

const Bytes& stream() {
  static const Bytes s = [] {
    Bytes out;
    for (int n = 0; n < 600; ++n) append_epoch(out, n);  // one minute at 10 Hz
    return out;
  }();
  return s;
}

// parse_lines: NMEA fallback mode; otherwise UBX binary mode, where completed
// lines are assembled but dropped unread.
void BM_ReceivePath(benchmark::State& state) {
  const bool parse_lines = state.range(0) != 0;
  const Bytes& bytes = stream();
  StreamDecoder decoder;
  const std::string rxname = "D-EABC";
  std::uint64_t fixes = 0;
  std::uint64_t allocations = 0;
  const auto on_frame = [&](const UbxFrame& frame) {
    if (frame.cls != kNavPvtClass || frame.id != kNavPvtId) return;
    auto pvt = parse_nav_pvt(frame.payload);
    if (pvt && pvt->fixType != 0) {
      benchmark::DoNotOptimize(nav_pvt_utc_time(*pvt));
      GpsFix fix = fix_from_nav_pvt(*pvt, 12.0, rxname);
      benchmark::DoNotOptimize(fix);
      ++fixes;
    }
  };
  const auto on_line = [&](std::string_view line) {
    if (!parse_lines || line.empty()) return;
    NmeaSentence s = parse_nmea_sentence(line);
    if (auto* gga = std::get_if<GgaSentence>(&s); gga && gga_is_fix(*gga)) {
      GpsFix fix = fix_from_gga(std::move(*gga), 12.0, rxname);
      benchmark::DoNotOptimize(fix);
      ++fixes;
    }
  };
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (std::uint8_t byte : bytes) decoder.push_byte(byte, on_frame, on_line);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["fixes_per_pass"] = static_cast<double>(fixes) / iterations;
  // Shown as time per fix (kInvert of a rate).
  state.counters["time_per_fix"] = benchmark::Counter(
      static_cast<double>(fixes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_fix"] = static_cast<double>(allocations) / static_cast<double>(fixes);
  state.counters["stream_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ReceivePath)->ArgName("parse_lines")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One GGA sentence recognised, parsed and made a fix: the frozen earlier
// code (tuned:0) against today's (tuned:1), in the same run.
void BM_GgaSentence(benchmark::State& state) {
  const bool tuned = state.range(0) != 0;
  const std::string line =
      "$GNGGA,204212.30,5230.75123,N,01325.50321,E,1,14,0.82,480.0,M,39.1,M,,*4C";
  const std::string rxname = "D-EABC";
  std::uint64_t fixes = 0;
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    if (tuned) {
      NmeaSentence s = parse_nmea_sentence(line);
      if (auto* gga = std::get_if<GgaSentence>(&s); gga && gga_is_fix(*gga)) {
        GpsFix fix = fix_from_gga(std::move(*gga), 12.0, rxname);
        benchmark::DoNotOptimize(fix);
        ++fixes;
      }
    } else {
      NmeaSentence s = legacy::parse_nmea_sentence(line);
      if (auto* gga = std::get_if<GgaSentence>(&s); gga && gga_is_fix(*gga)) {
        GpsFix fix = legacy::fix_from_gga(*gga, 12.0, rxname);
        benchmark::DoNotOptimize(fix);
        ++fixes;
      }
    }
  }
  const std::uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  if (fixes != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("sentence made no fix");
  state.counters["allocs_per_sentence"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GgaSentence)->ArgName("tuned")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();

#include "dem/dem_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <string_view>

#include "base/log.h"
#include "base/unique_fd.h"

namespace tervald::dem {
namespace {

constexpr std::size_t kTileSamples = kTileSide * kTileSide;
static_assert(kTileSamples * 2 == TILE_FILE_BYTES);
constexpr std::size_t kLastPost = kTileSide - 1;  // 1200 posts per degree

// The name in a fixed buffer, so that a lookup in a loaded tile allocates
// nothing. The longest name, with both degree numbers saturated, has 26 chars.
struct NameBuffer {
  char chars[32];
  std::size_t size;
  std::string_view view() const { return {chars, size}; }
};

// |floor(v)| as a 32-bit number: NaN gives 0, beyond the range saturates.
std::uint32_t whole_degrees(double v) {
  const double d = std::fabs(std::floor(v));
  if (!(d >= 0.0)) return 0;
  if (d >= 2147483647.0) return 2147483647;
  return static_cast<std::uint32_t>(d);
}

// Writes `value` in decimal, zero-padded to at least `min_digits`.
char* put_degrees(char* out, std::uint32_t value, int min_digits) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int pad = n; pad < min_digits; ++pad) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Built by hand rather than by fmt: this runs for every fix.
NameBuffer format_name(double lat, double lon) {
  NameBuffer name;
  char* out = name.chars;
  *out++ = lat >= 0.0 ? 'N' : 'S';
  out = put_degrees(out, whole_degrees(lat), 2);
  *out++ = lon >= 0.0 ? 'E' : 'W';
  out = put_degrees(out, whole_degrees(lon), 3);
  for (const char c : std::string_view(".hgt")) *out++ = c;
  name.size = static_cast<std::size_t>(out - name.chars);
  return name;
}

// Grid posts from the cell's southern (or western) border to the position,
// truncated: 0 ... 1200. NaN gives 0.
std::size_t posts_from_border(double v) {
  const double t = (v - std::floor(v)) * static_cast<double>(kLastPost);
  if (!(t > 0.0)) return 0;
  // v - floor(v) rounds up to 1.0 for tiny negative v; that is the last post.
  return std::min(static_cast<std::size_t>(t), kLastPost);
}

// Reads until `size` bytes or the end of the file; nullopt on a read error.
std::optional<std::size_t> read_up_to(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Big-endian samples to native order in place, four per step: one 16-bit
// swap at a time was a third of a tile's load.
void to_native(unsigned char* bytes, std::size_t size) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t four;
      std::memcpy(&four, bytes + i, sizeof four);
      four = ((four & kLowBytes) << 8) | ((four >> 8) & kLowBytes);
      std::memcpy(bytes + i, &four, sizeof four);
    }
    for (; i + 2 <= size; i += 2) std::swap(bytes[i], bytes[i + 1]);
  }
}

// One pass over the file straight into the sample array, then one in-place
// conversion from big-endian. Logs the size line itself unless `quiet`;
// other failures are not reported beyond the caller's "not available" line.
TileMemory load_tile(const UniqueFd& fd, const std::string& path, bool quiet) {
  TileMemory samples = TileMemory::allocate(kTileSamples);
  if (!samples) return {};
  auto got = read_up_to(fd.get(), reinterpret_cast<char*>(samples.data()), TILE_FILE_BYTES);
  if (!got) return {};
  std::size_t total = *got;
  if (total == TILE_FILE_BYTES) {
    // Read on to the end so that a longer file (an SRTM1 tile) is refused
    // with its real size, without keeping its bytes.
    char scratch[16384];
    do {
      got = read_up_to(fd.get(), scratch, sizeof scratch);
      if (!got) return {};
      total += *got;
    } while (*got == sizeof scratch);
  }
  if (total != TILE_FILE_BYTES) {
    if (!quiet) log::warn(log::Target::Dem, "DEM tile {} has unexpected size: {} bytes", path, total);
    return {};
  }
  to_native(reinterpret_cast<unsigned char*>(samples.data()), TILE_FILE_BYTES);
  return samples;
}

}  // namespace

std::string tile_name(double lat, double lon) { return std::string(format_name(lat, lon).view()); }

DemStore::DemStore(std::string tile_dir, ClockFn clock)
    : tile_dir_(std::move(tile_dir)), clock_(clock ? std::move(clock) : ClockFn(Clock::now)) {}

std::string DemStore::path_of(std::string_view name) const {
  std::string path = tile_dir_;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

const std::int16_t* DemStore::tile(std::string_view name) {
  auto it = tiles_.find(name);
  if (it != tiles_.end() && it->second.samples) {
    it->second.last_use = ++uses_;
    return it->second.samples.data();
  }
  const bool retry = it != tiles_.end();
  if (retry && clock_() < it->second.retry_at) return nullptr;

  const std::string path = path_of(name);
  log::debug(log::Target::Dem, "loading DEM tile: {}", path);
  // A retry that fails again says nothing: the first failure was reported.
  TileMemory samples;
  if (const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); fd.valid()) {
    // Room first, so that no more than the limit is ever resident; a file
    // that is not there costs no loaded tile.
    if (loaded_ == kMaxLoadedTiles) release_least_recently_used();
    samples = load_tile(fd, path, retry);
  }
  if (!samples) {
    if (!retry) {
      log::warn(log::Target::Dem, "DEM tile not available: {}", name);
      it = tiles_.emplace(std::string(name), Entry{}).first;
    }
    it->second.retry_at = clock_() + kTileRetryInterval;
    return nullptr;
  }
  if (retry) log::info(log::Target::Dem, "DEM tile now available: {}", name);
  if (!retry) it = tiles_.emplace(std::string(name), Entry{}).first;
  it->second.samples = std::move(samples);
  it->second.last_use = ++uses_;
  ++loaded_;
  return it->second.samples.data();
}

// At most kMaxLoadedTiles entries hold samples, so a scan is cheap, and it
// runs only when a tile is loaded.
void DemStore::release_least_recently_used() {
  auto oldest = tiles_.end();
  for (auto it = tiles_.begin(); it != tiles_.end(); ++it) {
    if (it->second.samples && (oldest == tiles_.end() || it->second.last_use < oldest->second.last_use)) {
      oldest = it;
    }
  }
  if (oldest == tiles_.end()) return;
  log::debug(log::Target::Dem, "releasing DEM tile: {}", oldest->first);
  // Forgotten entirely: a later visit loads it afresh, as on first use.
  tiles_.erase(oldest);
  --loaded_;
}

double DemStore::height_above_ground(double lat, double lon, double alt) {
  const NameBuffer name = format_name(lat, lon);
  const std::int16_t* samples = tile(name.view());
  if (samples == nullptr) return 0.0;
  // The post at the south-west corner of the grid cell holding the position;
  // rows count from the northern edge.
  const std::size_t row = kLastPost - posts_from_border(lat);
  const std::size_t col = posts_from_border(lon);
  const std::int16_t sample = samples[row * kTileSide + col];
  if (sample == kVoidSample) return 0.0;
  return alt - static_cast<double>(sample);
}

}  // namespace tervald::dem

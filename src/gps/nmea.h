// NMEA 0183 text: assembling lines from the bytes the UBX frame finder did
// not take, recognising GGA and RMC sentences, and making fixes from GGA.
// Nothing here logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "gps/gps_fix.h"

namespace tervald::gps {

// Longest line kept; the character after it throws the whole line away.
inline constexpr std::size_t kNmeaMaxLine = 256;

// Assembles printable ASCII into lines ended by a line feed. Fixed storage,
// reused from line to line: no allocation at all.
class NmeaLineBuffer {
 public:
  // Returns the completed line, without leading and trailing spaces and
  // possibly empty, when `byte` is a line feed. Other bytes outside 0x20..0x7E
  // are dropped; a '$' starts a new line, dropping what came before it. The
  // view stays valid until the next push_byte or clear.
  std::optional<std::string_view> push_byte(std::uint8_t byte) {
    // The common case inline: a printable byte other than ' '..'$' that fits.
    if (byte > '$' && byte <= 0x7E && size_ < kNmeaMaxLine) {
      buf_[size_++] = static_cast<char>(byte);
      return std::nullopt;
    }
    return step(byte);
  }
  // Abandons the line under assembly.
  void clear() { size_ = 0; }

 private:
  // Every byte the inline path does not settle.
  std::optional<std::string_view> step(std::uint8_t byte);

  std::array<char, kNmeaMaxLine> buf_{};
  std::size_t size_ = 0;
};

struct GgaSentence {
  std::string raw;      // the whole line as handed to the parser
  double lat = 0.0;     // degrees, north positive
  double lon = 0.0;     // degrees, east positive
  double alt = 0.0;     // metres above mean sea level; 0.0 when unreadable
  std::uint8_t quality = 0;  // 0 when unreadable
  std::uint8_t sats = 0;     // 0 when unreadable
  bool crc_ok = false;  // a checksum was present and matched
  // UTC time of day of the fix in microseconds after midnight (see
  // gps/utc.h for a leap second); nullopt when the field is empty or
  // unreadable.
  std::optional<std::int64_t> time_of_day_us;
};

// A recognised RMC sentence: only its date and time are read.
struct RmcSentence {
  bool crc_ok = false;  // as for GGA
  // The UTC instant of its time (field 1) on its date (field 9, "ddmmyy",
  // years from 2000), microseconds since 1970; nullopt when either is
  // unreadable or no real date.
  std::optional<std::int64_t> utc_us;
};
struct UnrecognisedSentence {};
using NmeaSentence = std::variant<UnrecognisedSentence, GgaSentence, RmcSentence>;

// Recognises "$GPGGA"/"$GNGGA" and "$GPRMC"/"$GNRMC" lines and decodes them.
// A GGA with fewer than 15 fields or an unreadable position is Unrecognised:
// a latitude or longitude that is empty, not a plain decimal, signed
// negative, or has minutes of 60 or more, and a hemisphere other than
// exactly "N"/"S" (latitude) or "E"/"W" (longitude). A wrong checksum only
// clears crc_ok. An RMC with fewer than 12 fields is Unrecognised.
// Allocates only for the GGA's `raw`.
NmeaSentence parse_nmea_sentence(std::string_view line);

// True when `line` is a sentence ('$' first) whose "*hh" checksum matches:
// proof that the line was read at the speed it was sent at. The one rule
// for every sentence, crc_ok included: the XOR of the characters between the
// '$' and the first '*' against the two hex digits after it (either case);
// what follows those two is not looked at, as a lenient NMEA reader does.
bool nmea_checksum_ok(std::string_view line);

// True when the GGA has a quality other than 0 and a position other than
// exactly 0.0, 0.0.
bool gga_is_fix(const GgaSentence& gga);

// The fix for a GGA for which gga_is_fix holds. `agl_m` is the height above
// ground, `rxname` the receiver name.
GpsFix fix_from_gga(const GgaSentence& gga, double agl_m, std::string rxname);
// The same, taking over the sentence's raw text instead of copying it.
GpsFix fix_from_gga(GgaSentence&& gga, double agl_m, std::string rxname);

}  // namespace tervald::gps

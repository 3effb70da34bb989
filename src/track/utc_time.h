// UTC instants as microseconds since 1970: parsing the command line's dates
// and times, breaking them down for the export formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/civil_time.h"

namespace tervald::track {

using MicrosUtc = std::int64_t;  // microseconds since 1970-01-01 00:00:00 UTC

// Reads "YYYY-MM-DD", optionally followed by 'T' or a space and
// "HH:MM[:SS[.ffffff]]", optionally ending in 'Z'. Always UTC. nullopt when
// the text is not such a time or names an impossible date.
std::optional<MicrosUtc> parse_utc(std::string_view text);

// "2026-07-16T10:04:05.100Z": milliseconds, the form GPX, KML and GeoJSON take.
std::string iso_millis(MicrosUtc t);
// Appends the same text to `out` without an allocation of its own.
void append_iso_millis(std::string& out, MicrosUtc t);
// "2026-07-16 10:04:05", for tables.
std::string table_time(MicrosUtc t);
// "2026-07-16 10:04:05.100000", the DATETIME(6) text, for CSV.
void append_datetime6(std::string& out, MicrosUtc t);
// "1:02:03" (hours unpadded) for a duration in microseconds.
std::string duration_text(std::int64_t micros);

}  // namespace tervald::track

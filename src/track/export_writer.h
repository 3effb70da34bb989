// The export formats. A writer is handed the rows of one flight or range in
// time order and writes them to an Output as they come; nothing of a flight
// is kept in memory, and nothing is known of it before its first row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "track/output.h"
#include "track/track_row.h"

namespace tervald::track {

enum class Format : std::uint8_t { Gpx, Kml, Igc, GeoJson, Csv };

// A format's name (on the command line, in the URL and as the file name's
// extension) and the media type a browser is told.
struct FormatInfo {
  Format format;
  std::string_view name;
  std::string_view media_type;
};
const FormatInfo& format_info(Format format);

// "gpx", "kml", "igc", "geojson" or "csv".
std::optional<Format> parse_format(std::string_view text);

struct ExportInfo {
  std::string plane;
  MicrosUtc first = 0;     // time of the first row
  bool points = false;     // GeoJSON: one Feature per point
  bool has_fix_time = false;  // CSV: the table has the column
  bool has_fix_key = false;
};

class ExportWriter {
 public:
  virtual ~ExportWriter() = default;
  // Writes what comes before the points; called with the first row at hand.
  virtual void begin() = 0;
  // Writes one point.
  virtual void add(const TrackRow& row) = 0;
  // Writes what follows the points. Fails when a temporary file failed.
  virtual Result<void> end() = 0;
};

std::unique_ptr<ExportWriter> make_writer(Format format, const ExportInfo& info, Output& out);

std::unique_ptr<ExportWriter> make_gpx_writer(const ExportInfo& info, Output& out);
std::unique_ptr<ExportWriter> make_kml_writer(const ExportInfo& info, Output& out);
std::unique_ptr<ExportWriter> make_igc_writer(const ExportInfo& info, Output& out);
std::unique_ptr<ExportWriter> make_geojson_writer(const ExportInfo& info, Output& out);
std::unique_ptr<ExportWriter> make_csv_writer(const ExportInfo& info, Output& out);

// Helpers shared by the writers.
namespace detail {
// Appends `v` with `decimals` digits after the point.
void append_fixed(std::string& out, double v, int decimals);
// Appends the shortest text that reads back as exactly `v`.
void append_exact(std::string& out, double v);
// Appends `v` in decimal.
void append_int(std::string& out, std::int64_t v);
void append_int(std::string& out, std::uint64_t v);
// The horizontal dilution of precision of a GGA sentence (field 8).
std::optional<double> gga_hdop(std::string_view sentence);
// A document made by pugixml or nlohmann-json cut at `marker`: what comes
// before it and after it.
struct Halves {
  std::string before;
  std::string after;
};
Halves split_at(const std::string& document, std::string_view marker);
}  // namespace detail

}  // namespace tervald::track

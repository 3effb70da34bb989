// CSV (RFC 4180): a header, then every column of each row; NULL is an empty
// field, texts are quoted when they hold a comma, a quote or a line break.
// A text cell that a spreadsheet would take for a formula gets a leading
// apostrophe; numbers and times are never text cells, so a negative
// latitude stays a number.
#include "track/export_writer.h"

namespace tervald::track {

namespace {

// What spreadsheets run when a cell begins with it (the common list).
bool formula_like(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

void append_text(std::string& b, std::string_view text) {
  const std::string_view guard = formula_like(text) ? "'" : "";
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    b += guard;
    b += text;
    return;
  }
  b += '"';
  b += guard;
  for (const char c : text) {
    if (c == '"') b += '"';
    b += c;
  }
  b += '"';
}

void field(std::string& b, const std::optional<double>& v) {
  b += ',';
  if (v) detail::append_exact(b, *v);
}
void field(std::string& b, const std::optional<std::int32_t>& v) {
  b += ',';
  if (v) detail::append_int(b, std::int64_t{*v});
}
void field(std::string& b, const std::optional<std::string>& v) {
  b += ',';
  if (v) append_text(b, *v);
}
void time_field(std::string& b, const std::optional<MicrosUtc>& v) {
  b += ',';
  if (v) append_datetime6(b, *v);
}

class CsvWriter final : public ExportWriter {
 public:
  CsvWriter(const ExportInfo& info, Output& out) : info_(info), out_(out) {}

  // The columns in table order; the daemon's newer columns when present.
  void begin() override {
    out_.buf() +=
        "id,dtime,utctime,lat,lon,alt,sats,fixqual,filename,rxname,crc,latlon,agl,protocol,"
        "raw_nmea,hacc,vacc,speed,heading,pdop";
    if (info_.has_fix_time) out_.buf() += ",fix_time";
    if (info_.has_fix_key) out_.buf() += ",fix_key";
    out_.buf() += "\r\n";
  }

  void add(const TrackRow& row) override {
    std::string& b = out_.buf();
    detail::append_int(b, row.id);
    time_field(b, row.dtime);
    time_field(b, row.utctime);
    b += ',';
    detail::append_exact(b, row.lat);
    b += ',';
    detail::append_exact(b, row.lon);
    field(b, row.alt);
    field(b, row.sats);
    field(b, row.fixqual);
    field(b, row.filename);
    b += ',';
    append_text(b, row.rxname);
    b += ',';
    if (row.crc) b += *row.crc ? '1' : '0';
    field(b, row.latlon);
    field(b, row.agl);
    field(b, row.protocol);
    field(b, row.raw_nmea);
    field(b, row.hacc);
    field(b, row.vacc);
    field(b, row.speed);
    field(b, row.heading);
    field(b, row.pdop);
    if (info_.has_fix_time) time_field(b, row.fix_time);
    if (info_.has_fix_key) {
      b += ',';
      if (row.fix_key) detail::append_int(b, *row.fix_key);
    }
    b += "\r\n";
    out_.flush_if_full();
  }

  Result<void> end() override { return ok(); }

 private:
  ExportInfo info_;
  Output& out_;
};

}  // namespace

std::unique_ptr<ExportWriter> make_csv_writer(const ExportInfo& info, Output& out) {
  return std::make_unique<CsvWriter>(info, out);
}

}  // namespace tervald::track

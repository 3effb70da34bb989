/*
 * Sets up a scratch database, runs the program against it and reads exported files back through
 * other programs. The fixture must be built first: it lays out the tables and writes the
 * configuration that run passes on, and its flag fix_time_ decides both the layout and the columns
 * insert names. The two readers start gpsbabel or ogrinfo, check the exit status and turn the
 * printed text into the same kind of points. Failures are recorded as non-fatal, so a caller still
 * gets what was read.
 */
#include "track_support.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "db/track_db.h"
#include "support/daemon_config.h"

namespace tervald::test {

namespace {

std::string sql_time(MicrosUtc t) {
  std::string out = "'";
  track::append_datetime6(out, t);
  return out + "'";
}

// fmt prints the shortest digits that read back as the same double, so a coordinate is not rounded
// on its way into the statement.
std::string sql_double(double v) { return fmt::format("{}", v); }

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, sep)) out.push_back(field);
  // getline yields no field after a final separator, so the empty last one is added here: "a,b,"
  // gives three fields. Empty text gives none.
  if (!text.empty() && text.back() == sep) out.emplace_back();
  return out;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '"')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '"')) ++i;
  return s.substr(i);
}

// "x y [z]" in WKT.
ReadPoint wkt_point(const std::string& text) {
  ReadPoint p;
  std::istringstream in(text);
  in >> p.lon >> p.lat;
  // WKT puts x first: "8 47 500" is longitude 8, latitude 47, altitude 500. Without a third number
  // the read fails and alt stays unset, so a caller can fill it from elsewhere.
  double z = 0;
  if (in >> z) p.alt = z;
  return p;
}

}  // namespace

std::string tool_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : split(path ? path : "/usr/bin:/bin", ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  ADD_FAILURE() << name << " is not installed (scripts/deps installs it)";
  return name;
}

// The order matters: the tables must exist before ALTER TABLE can change them. A failed connection
// returns early and leaves config_ empty.
TrackDbFixture::TrackDbFixture(FixTimeColumn column) : fix_time_(column == FixTimeColumn::Present) {
  Result<db::TrackDb> handle = db::TrackDb::connect(db_.config());
  if (!handle) {
    ADD_FAILURE() << handle.error().report();
    return;
  }
  if (auto created = handle->create_tables(); !created) ADD_FAILURE() << created.error().report();
  handle->close();
  // IF EXISTS and IF NOT EXISTS let the statement succeed whether or not create_tables made the
  // columns.
  db_.sql().query(fix_time_ ? "ALTER TABLE TrackHistory ADD COLUMN IF NOT EXISTS fix_time DATETIME(6)"
                            : "ALTER TABLE TrackHistory DROP COLUMN IF EXISTS fix_time, "
                              "DROP COLUMN IF EXISTS fix_key");
  config_ = write_config(dir_.file("tervald.conf"), db_.config(), ConfigOptions{});
}

void TrackDbFixture::insert(const std::vector<FixRow>& rows) {
  constexpr std::size_t kBatch = 500;
  for (std::size_t start = 0; start < rows.size(); start += kBatch) {
    std::string sql = fmt::format(
        "INSERT INTO TrackHistory (dtime, utctime, {}lat, lon, alt, sats, fixqual, filename, "
        "rxname, crc, latlon, agl, protocol, raw_nmea, pdop) VALUES ",
        fix_time_ ? "fix_time, " : "");
    for (std::size_t i = start; i < std::min(rows.size(), start + kBatch); ++i) {
      const FixRow& r = rows[i];
      if (i > start) sql += ',';
      auto text_or_null = [&](const std::optional<std::string>& v) {
        return v ? db_.sql().quote(*v) : std::string("NULL");
      };
      // Numbered arguments, because some are used twice: {0} fills dtime and utctime, and POINT
      // takes {3},{2}, longitude first. {1} brings its own comma, so without the column the name
      // above and the value here vanish together. A new column needs the same place in both lists.
      sql += fmt::format(
          "({0},{0},{1}{2},{3},{4},{5},{6},{7},{8},1,POINT({3},{2}),{9},{10},{11},{12})",
          sql_time(r.utctime),
          fix_time_ ? (r.fix_time ? sql_time(*r.fix_time) : "NULL") + "," : "", sql_double(r.lat),
          sql_double(r.lon), sql_double(r.alt), r.sats, r.fixqual, text_or_null(r.filename),
          db_.sql().quote(r.plane), sql_double(r.agl), db_.sql().quote(r.protocol),
          text_or_null(r.raw_nmea), r.pdop ? sql_double(*r.pdop) : "NULL");
    }
    db_.sql().query(sql);
  }
}

ProcessResult TrackDbFixture::run(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TERVALD_TRACK_BINARY, "-c", config_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

std::optional<MicrosUtc> parse_reader_time(std::string text) {
  text = trim(text);
  // "2026/07/16 23:59:50.1+00" becomes "2026-07-16 23:59:50.1" before parsing. Only a zero offset
  // is cut off; another stays in the text for parse_utc to judge.
  if (text.size() >= 3 && text.compare(text.size() - 3, 3, "+00") == 0) text.resize(text.size() - 3);
  for (char& c : text) {
    if (c == '/') c = '-';
  }
  return track::parse_utc(text);
}

std::vector<ReadPoint> read_with_gpsbabel(const std::string& format, const std::string& path) {
  const ProcessResult r =
      run_process({tool_path("gpsbabel"), "-t", "-i", format, "-f", path, "-o", "unicsv,utc=0", "-F", "-"});
  EXPECT_EQ(r.status, 0) << "gpsbabel -i " << format << ": " << r.err;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);
  std::map<std::string, std::size_t> column;
  const auto header = split(line, ',');
  for (std::size_t i = 0; i < header.size(); ++i) column[trim(header[i])] = i;
  EXPECT_TRUE(column.count("Latitude") && column.count("Date") && column.count("Time"))
      << "gpsbabel header: " << line;
  std::vector<ReadPoint> points;
  while (std::getline(in, line)) {
    const auto f = split(line, ',');
    // A line shorter than the header, such as a blank one, is skipped, so that the header's
    // indexes stay within f.
    if (f.size() < header.size()) continue;
    ReadPoint p;
    try {
      p.lat = std::stod(f[column["Latitude"]]);
      p.lon = std::stod(f[column["Longitude"]]);
      // gpsbabel leaves an IGC altitude of 0 m empty, as if it were unknown.
      if (column.count("Altitude")) {
        const std::string alt = trim(f[column["Altitude"]]);
        p.alt = alt.empty() ? 0.0 : std::stod(alt);
      }
    } catch (const std::exception&) {
      ADD_FAILURE() << "gpsbabel line not understood: " << line << "\nheader: " << header.size();
      continue;
    }
    p.time = parse_reader_time(trim(f[column["Date"]]) + " " + trim(f[column["Time"]]));
    points.push_back(p);
  }
  return points;
}

std::vector<ReadPoint> read_with_ogrinfo(const std::string& path, const std::string& layer,
                                         const std::string& time_field) {
  std::vector<std::string> argv = {tool_path("ogrinfo"), "-ro", "-q", path};
  if (layer.empty()) {
    argv.insert(argv.begin() + 3, "-al");
  } else {
    argv.push_back(layer);
  }
  const ProcessResult r = run_process(argv);
  EXPECT_EQ(r.status, 0) << "ogrinfo " << path << ": " << r.err;
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  std::vector<ReadPoint> points;
  std::vector<MicrosUtc> line_times;
  std::optional<MicrosUtc> point_time;
  std::optional<double> point_alt;
  std::istringstream in(r.out);
  std::string line;
  // The " (" that opens the field's type is part of the prefix, so "time" does not match a longer
  // name such as "timezone".
  const std::string field_prefix = "  " + time_field + " (";
  while (std::getline(in, line)) {
    if (line.rfind("OGRFeature(", 0) == 0) {
      // Each feature starts without time or altitude; otherwise a point lacking them would take
      // those of the feature before.
      point_time.reset();
      point_alt.reset();
      line_times.clear();
    } else if (!time_field.empty() && line.rfind(field_prefix, 0) == 0) {
      const std::string value = line.substr(line.find(" = ") + 3);
      if (line.find("(StringList)") != std::string::npos) {
        // "(N:t1,t2,...)"
        for (const std::string& t : split(value.substr(value.find(':') + 1), ',')) {
          // The cut at the first colon removed only the count, so the times keep their own colons;
          // the last item still carries the closing parenthesis.
          std::string item = t;
          if (!item.empty() && item.back() == ')') item.pop_back();
          if (auto parsed = parse_reader_time(item)) line_times.push_back(*parsed);
        }
      } else {
        point_time = parse_reader_time(value);
      }
    } else if (line.rfind("  ele (Real) = ", 0) == 0) {
      // GPX keeps the altitude in a field of its own.
      point_alt = std::stod(line.substr(15));
    } else if (line.rfind("  POINT", 0) == 0) {
      // Relies on the feature's attribute lines coming before its geometry. An altitude in the
      // geometry wins over ele.
      ReadPoint p = wkt_point(line.substr(line.find('(') + 1));
      p.time = point_time;
      if (!p.alt) p.alt = point_alt;
      points.push_back(p);
    } else if (line.rfind("  LINESTRING", 0) == 0) {
      const std::string body = line.substr(line.find('(') + 1);
      const auto vertices = split(body.substr(0, body.find(')')), ',');
      // Vertex i takes the i-th time; vertices past the end of the list stay without one.
      for (std::size_t i = 0; i < vertices.size(); ++i) {
        ReadPoint p = wkt_point(vertices[i]);
        if (i < line_times.size()) p.time = line_times[i];
        points.push_back(p);
      }
    }
  }
  return points;
}

}  // namespace tervald::test

/*
 * Draws a flight while its rows stream past, without storing them. The scales of map and profile
 * come from the request's summary, so they are fixed before the first row arrives. Each row then
 * extends the track at once and leaves its altitude in one pixel column of the profile. Title,
 * markers, legends and profile wait for the last row, because they need totals or must lie on top.
 * The finished picture goes through a sink into an atomic file, which is committed after reading,
 * drawing and writing have all succeeded.
 */
#include "track/plot.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "base/atomic_file.h"
#include "track/flights.h"
#include "track/longitude.h"
#include "track/stored_text.h"

namespace tervald::track {

namespace {

// Length of one degree of arc on a sphere of this radius, about 111,195 m.
constexpr double kMetresPerDegree = 6'371'008.8 * std::numbers::pi / 180.0;
constexpr const char* kFont = "DejaVu Sans";

struct Rgb {
  double r, g, b;
};

// Splits 0xRRGGBB into channels from 0 to 1, as cairo takes them: 0x66 is 102, and 102 / 255 =
// 0.4.
constexpr Rgb rgb(unsigned hex) {
  return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0};
}

// Height above ground, low to high: dark blue, blue, green, orange, dark red.
// Every stop stays dark enough to read on the light map background.
constexpr std::array<Rgb, 5> kAglRamp = {rgb(0x3B0F70), rgb(0x2166AC), rgb(0x1A9850),
                                         rgb(0xF46D43), rgb(0xA50026)};
constexpr Rgb kInk = rgb(0x222222);
constexpr Rgb kMuted = rgb(0x666666);
constexpr Rgb kGrid = rgb(0xDDDDDD);
constexpr Rgb kPanel = rgb(0xF5F6F4);
constexpr Rgb kAltitude = rgb(0x1F4E9C);
constexpr Rgb kTerrain = rgb(0x9C7A4B);
constexpr Rgb kStart = rgb(0x1A9850);
constexpr Rgb kEnd = rgb(0xC0392B);

// Blends linearly between neighbouring stops. A fraction of 0.6 becomes 2.4 on the four gaps, so
// the colour lies 40% of the way from stop 2 to stop 3. The index is capped at 3, so a fraction of
// 1 gives f = 1 and the last stop instead of reading past the array.
Rgb agl_colour(double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0) * (kAglRamp.size() - 1);
  const auto i = std::min(static_cast<std::size_t>(fraction), kAglRamp.size() - 2);
  const double f = fraction - static_cast<double>(i);
  const Rgb& a = kAglRamp[i];
  const Rgb& b = kAglRamp[i + 1];
  return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

// 1, 2 or 5 times a power of ten, near `range` / `count`.
double nice_step(double range, int count) {
  // Zero or less has no usable logarithm.
  if (range <= 0) return 1.0;
  // Rounds up, so the range holds at most `count` steps: 1160 over 5 gives raw 232 and power 100,
  // 1 and 2 are too small, and the step is 500.
  const double raw = range / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0}) {
    if (raw <= m * power) return m * power;
  }
  return 10.0 * power;
}

// A time step in seconds that gives about `count` labels over `range_s`.
double time_step(double range_s, int count) {
  static constexpr std::array<double, 16> kSteps = {
      1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600};
  // The first step with at most `count` intervals wins: 1800 s with a count of 8 passes over 120
  // (15 intervals) and takes 300 (6). Ranges too long for the table get half a day, however many
  // labels that makes.
  for (const double s : kSteps) {
    if (range_s / s <= count) return s;
  }
  return 43200;
}

// 2000 gives "2 km", 1500 gives "1.5 km" and 500 gives "500 m".
std::string metres_text(double m) {
  if (m >= 1000 && std::fmod(m, 1000) == 0) return fmt::format("{:.0f} km", m / 1000);
  if (m >= 1000) return fmt::format("{:.1f} km", m / 1000);
  return fmt::format("{:.0f} m", m);
}

// Deleters for unique_ptr, so that draw() can return early from any check without leaking.
struct CairoSurface {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoContext {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Top left corner and size in pixels; y grows downwards.
struct Box {
  double x, y, w, h;
};

// Drawing helpers over a context that the caller owns. text() scales its font size by unit_
// itself, but positions, boxes and line widths are taken as pixels, so callers pass those through
// u() when they should grow with the picture.
class Painter {
 public:
  explicit Painter(cairo_t* cr, double unit) : cr_(cr), unit_(unit) {}

  void colour(const Rgb& c, double alpha = 1.0) { cairo_set_source_rgba(cr_, c.r, c.g, c.b, alpha); }

  // Text at (x, y) with its anchor at the left (0), centre (0.5) or right (1)
  // of the text, and the baseline at y.
  void text(const std::string& s, double x, double y, double size, double anchor = 0.0,
            bool bold = false) {
    cairo_select_font_face(cr_, kFont, CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, size * unit_);
    cairo_text_extents_t e;
    cairo_text_extents(cr_, s.c_str(), &e);
    // Drops any leftover path, which the stroke and fill below would otherwise draw as well.
    cairo_new_path(cr_);
    // The anchor shifts by the advance width: with an advance of 80 and anchor 0.5 the text starts
    // 40 pixels left of x.
    cairo_move_to(cr_, x - e.x_advance * anchor, y);
    if (halo_) {
      // A white rim keeps labels readable where they cross the track.
      cairo_text_path(cr_, s.c_str());
      cairo_pattern_t* ink = cairo_pattern_reference(cairo_get_source(cr_));
      cairo_save(cr_);
      // Butt caps: a round cap would stroke the move_to as a dot.
      cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
      cairo_set_source_rgb(cr_, 1, 1, 1);
      cairo_set_line_width(cr_, 3.0 * unit_);
      // The rim is stroked first and the path kept, so the fill covers its inner half and the
      // letters keep their full weight.
      cairo_stroke_preserve(cr_);
      cairo_restore(cr_);
      cairo_set_source(cr_, ink);
      cairo_pattern_destroy(ink);
      cairo_fill(cr_);
    } else {
      cairo_show_text(cr_, s.c_str());
    }
    // Showing text leaves a current point behind, and a following arc would be joined to it by a
    // line.
    cairo_new_path(cr_);
  }

  // Labels drawn over the map get a white rim.
  void halo(bool on) { halo_ = on; }

  void rect(const Box& b, const Rgb& fill, std::optional<Rgb> stroke = std::nullopt) {
    cairo_rectangle(cr_, b.x, b.y, b.w, b.h);
    colour(fill);
    if (stroke) {
      cairo_fill_preserve(cr_);
      colour(*stroke);
      cairo_set_line_width(cr_, 1.0);
      cairo_stroke(cr_);
    } else {
      cairo_fill(cr_);
    }
  }

  // Leaves the source colour at `c`, so callers set their ink again before they draw text.
  void line(double x1, double y1, double x2, double y2, const Rgb& c, double width) {
    cairo_move_to(cr_, x1, y1);
    cairo_line_to(cr_, x2, y2);
    colour(c);
    cairo_set_line_width(cr_, width);
    cairo_stroke(cr_);
  }

  double u(double v) const { return v * unit_; }
  cairo_t* cr() const { return cr_; }

 private:
  cairo_t* cr_;
  double unit_;  // scales sizes with the picture
  bool halo_ = false;
};

// Longitude and latitude to map pixels: equirectangular around the middle
// of the flight, north up, one scale for both axes. Longitudes are counted
// from the middle the short way round, so a flight across the antimeridian
// is drawn where it flew and not round the world.
class MapProjection {
 public:
  // The centre and scale are fixed here for the whole picture. Longitude differences shrink by the
  // cosine of the middle latitude: at 60° a degree of longitude is half as wide as one of
  // latitude.
  MapProjection(const RangeSummary& s, const Box& box) : box_(box) {
    lat0_ = (s.min_lat + s.max_lat) / 2;
    lon0_ = (s.min_lon + s.max_lon) / 2;
    coslat_ = std::cos(lat0_ * std::numbers::pi / 180.0);
    // The floor of 200 m keeps the divisions below finite for a single fix and stops a hover from
    // being blown up to fill the map.
    const double w_m = std::max((s.max_lon - s.min_lon) * coslat_ * kMetresPerDegree, 200.0);
    const double h_m = std::max((s.max_lat - s.min_lat) * kMetresPerDegree, 200.0);
    // The tighter axis decides the scale, and 0.9 leaves a margin of 5% on each side of it.
    px_per_m_ = 0.9 * std::min(box.w / w_m, box.h / h_m);
  }
  double x(double lon) const {
    return box_.x + box_.w / 2 +
           (unwrap_lon(lon, lon0_) - lon0_) * coslat_ * kMetresPerDegree * px_per_m_;
  }
  // The difference is subtracted because north is up while pixel rows count downwards.
  double y(double lat) const {
    return box_.y + box_.h / 2 - (lat - lat0_) * kMetresPerDegree * px_per_m_;
  }
  double px_per_m() const { return px_per_m_; }

 private:
  Box box_;
  double lat0_, lon0_, coslat_, px_per_m_;
};

// One pixel column of the profile: the last altitude and terrain seen in it.
struct ProfileColumn {
  // False where no row fell into the column. draw_profile() skips such columns, so its lines run
  // straight across the gap.
  bool set = false;
  double alt = 0;
  double ground = 0;
};

// Call begin(), then add() for each row in time order, then end(). The request, its summary and
// the cairo context are held by reference or pointer and must outlive the picture.
class FlightPicture {
 public:
  // Lays out the title, the map below it with room for the colour legend on its right, and the
  // profile under both. At 1200 by 900 the unit is 1, the map is 1030 by 501.6 pixels at (20, 64),
  // and the profile is 1090 by 242.4 at (80, 601.6), which makes 1090 columns.
  FlightPicture(cairo_t* cr, const PlotRequest& req)
      : req_(req),
        s_(req.summary),
        w_(req.width),
        h_(req.height),
        p_(cr, std::max(0.75, std::min(w_ / 1200.0, h_ / 900.0))),
        title_h_(p_.u(64)),
        map_(Box{p_.u(20), title_h_, w_ - p_.u(20) - p_.u(150), (h_ - title_h_) * 0.6}),
        profile_(Box{p_.u(80), map_.y + map_.h + p_.u(36), w_ - p_.u(80) - p_.u(30),
                     h_ - (map_.y + map_.h + p_.u(36)) - p_.u(56)}),
        proj_(s_, map_),
        columns_(static_cast<std::size_t>(std::max(1.0, profile_.w))) {
    alt_lo_ = std::min(s_.min_alt, s_.min_ground);
    alt_hi_ = std::max(s_.max_alt, s_.min_ground + 1.0);
    // Padding of 8%, at least 20 m, keeps the curves off the frame and alt_hi_ above alt_lo_,
    // whose difference profile_y() divides by. Altitudes from 100 to 1100 give a pad of 80 and an
    // axis from 20 to 1180.
    const double pad = std::max(20.0, (alt_hi_ - alt_lo_) * 0.08);
    alt_hi_ += pad;
    alt_lo_ -= pad;
    // At least 10 m, because the track colours and the legend divide by it.
    agl_top_ = std::max(10.0, s_.max_agl);
  }

  void begin() {
    cairo_t* cr = p_.cr();
    p_.rect(Box{0, 0, w_, h_}, rgb(0xFFFFFF));
    p_.rect(map_, kPanel, kGrid);
    p_.rect(profile_, rgb(0xFFFFFF), kGrid);
    // Track segments are stroked one by one, since their colours differ; round caps hide the
    // notches between them at bends.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  }

  void add(const TrackRow& row) {
    const double x = proj_.x(row.lon);
    const double y = proj_.y(row.lat);
    // Moves of less than a pixel are not drawn, but last_drawn_ stays put, so they add up: steps
    // of 0.4 pixels in one direction are drawn at the third, 1.2 pixels on. This keeps an SVG
    // small when fixes lie close together. A row without a height takes the lowest colour.
    if (count_ == 0) {
      first_ = {x, y};
    } else if (std::hypot(x - last_drawn_[0], y - last_drawn_[1]) >= 1.0) {
      const double agl = row.agl.value_or(0.0);
      p_.line(last_drawn_[0], last_drawn_[1], x, y, agl_colour(agl / agl_top_), p_.u(3.0));
      last_drawn_ = {x, y};
    }
    if (count_ == 0) last_drawn_ = {x, y};
    last_ = {x, y};
    // Counts rows that were too close to draw as well. It must run before last_lat_ and last_lon_
    // move on to this row.
    if (count_ > 0) distance_m_ += distance_m(last_lat_, last_lon_, row.lat, row.lon);
    last_lat_ = row.lat;
    last_lon_ = row.lon;
    ++count_;

    if (row.alt) {
      // Maps the row's time linearly onto the columns: halfway through the flight, 0.5 × 1089 is
      // cut to column 544. The span is at least 1 so that a flight of a single instant does not
      // divide by zero. row.time must not lie before s_.first, as a negative value has no place in
      // the unsigned index.
      const double span = std::max<double>(1.0, static_cast<double>(s_.last - s_.first));
      auto i = static_cast<std::size_t>(static_cast<double>(row.time - s_.first) / span *
                                        static_cast<double>(columns_.size() - 1));
      i = std::min(i, columns_.size() - 1);
      // A later row in the same column replaces the earlier one. Terrain is altitude less height
      // above ground.
      columns_[i] = {true, *row.alt, *row.alt - row.agl.value_or(0.0)};
    }
  }

  void end() {
    // Joins the track to the last fix when that was too close to be drawn; this piece is under a
    // pixel long.
    if (count_ > 0 && (last_[0] != last_drawn_[0] || last_[1] != last_drawn_[1])) {
      p_.line(last_drawn_[0], last_drawn_[1], last_[0], last_[1], agl_colour(0), p_.u(3.0));
    }
    // The title prints distance_m_, which is complete only now. The markers come after the track
    // so that they cover its ends.
    draw_title();
    draw_markers();
    draw_scale();
    draw_north();
    draw_agl_legend();
    draw_profile();
  }

 private:
  // alt_lo_ falls on the bottom edge of the panel and alt_hi_ on the top edge.
  double profile_y(double alt) const {
    return profile_.y + profile_.h - (alt - alt_lo_) / (alt_hi_ - alt_lo_) * profile_.h;
  }
  // The half pixel puts the point in the middle of its column.
  double profile_x(std::size_t column) const { return profile_.x + static_cast<double>(column) + 0.5; }

  void draw_title() {
    // Text from table_time() is cut by position here and below: the first 10 characters are the
    // date, and the clock starts at character 11. A flight under ten minutes (600,000,000 µs)
    // shows 8 characters of clock, a longer one 5.
    const std::string date = table_time(s_.first).substr(0, 10);
    // Seconds matter only for a short flight.
    const std::size_t clock = s_.last - s_.first < 600'000'000 ? 8 : 5;
    const std::string title =
        fmt::format("{}  ·  {}  ·  {} – {} UTC  ·  {}", visible_text(req_.range.plane), date,
                    table_time(s_.first).substr(11, clock), table_time(s_.last).substr(11, clock),
                    duration_text(s_.last - s_.first));
    p_.colour(kInk);
    p_.text(title, p_.u(20), p_.u(30), 20, 0.0, true);
    p_.colour(kMuted);
    p_.text(fmt::format("{} fixes  ·  {:.1f} km flown  ·  highest {:.0f} m above sea level, "
                        "{:.0f} m above ground",
                        s_.rows, distance_m_ / 1000.0, s_.max_alt, s_.max_agl),
            p_.u(20), p_.u(52), 13);
  }

  void marker(double x, double y, const Rgb& c, const std::string& label, bool square) {
    cairo_t* cr = p_.cr();
    const double r = p_.u(6);
    cairo_new_path(cr);
    if (square) {
      cairo_rectangle(cr, x - r, y - r, 2 * r, 2 * r);
    } else {
      cairo_arc(cr, x, y, r, 0, 2 * std::numbers::pi);
    }
    p_.colour(c);
    cairo_fill_preserve(cr);
    p_.colour(rgb(0xFFFFFF));
    cairo_set_line_width(cr, p_.u(2));
    cairo_stroke(cr);
    p_.colour(kInk);
    // The rim is switched on for this label alone; left on, it would outline the text drawn
    // afterwards too.
    p_.halo(true);
    p_.text(label, x, y - r - p_.u(6), 12, 0.5, true);
    p_.halo(false);
  }

  void draw_markers() {
    // Without rows first_ and last_ are still zero and would put both markers in the corner of the
    // picture.
    if (count_ == 0) return;
    marker(first_[0], first_[1], kStart, "start", false);
    marker(last_[0], last_[1], kEnd, "end", true);
  }

  // A bar of a round length near a quarter of the map, bottom left.
  void draw_scale() {
    // The length a quarter of the map covers, rounded down to 1, 2 or 5 times a power of ten. At
    // 0.05 pixels per metre, 257.5 pixels cover 5150 m, so the bar stands for 5000 m and is 250
    // pixels long.
    const double target_m = map_.w / 4 / proj_.px_per_m();
    const double power = std::pow(10.0, std::floor(std::log10(target_m)));
    double length_m = power;
    for (const double m : {2.0, 5.0, 10.0}) {
      if (m * power <= target_m) length_m = m * power;
    }
    const double len_px = length_m * proj_.px_per_m();
    const double x = map_.x + p_.u(16);
    const double y = map_.y + map_.h - p_.u(20);
    const double bar_h = p_.u(6);
    // A white plate goes down first, so the bar stays readable where the track runs beneath it.
    p_.rect(Box{x - p_.u(8), y - p_.u(26), len_px + p_.u(16), p_.u(40)}, rgb(0xFFFFFF), kGrid);
    for (int i = 0; i < 4; ++i) {
      p_.rect(Box{x + len_px * i / 4, y, len_px / 4, bar_h}, i % 2 == 0 ? kInk : rgb(0xFFFFFF),
              kInk);
    }
    p_.colour(kInk);
    p_.text("0", x, y - p_.u(6), 11, 0.5);
    p_.text(metres_text(length_m), x + len_px, y - p_.u(6), 11, 0.5);
  }

  void draw_north() {
    cairo_t* cr = p_.cr();
    const double cx = map_.x + map_.w - p_.u(30);
    const double top = map_.y + p_.u(14);
    const double hgt = p_.u(30);
    cairo_move_to(cr, cx, top);
    cairo_line_to(cr, cx + p_.u(9), top + hgt);
    // This point lies 72% of the way down and notches the base, which turns the triangle into an
    // arrowhead.
    cairo_line_to(cr, cx, top + hgt * 0.72);
    cairo_line_to(cr, cx - p_.u(9), top + hgt);
    cairo_close_path(cr);
    p_.colour(kInk);
    cairo_fill(cr);
    p_.text("N", cx, top + hgt + p_.u(16), 14, 0.5, true);
  }

  // The colour ramp as a vertical bar right of the map, with its scale.
  void draw_agl_legend() {
    cairo_t* cr = p_.cr();
    const double x = map_.x + map_.w + p_.u(24);
    const double top = map_.y + p_.u(40);
    const double bar_w = p_.u(18);
    const double bar_h = map_.h - p_.u(80);
    p_.colour(kInk);
    p_.text("height above", x, map_.y + p_.u(12), 12, 0.0, true);
    p_.text("ground (m)", x, map_.y + p_.u(27), 12, 0.0, true);
    // The gradient runs from the bottom of the bar to its top, as kAglRamp runs from low to high.
    // Its stops are evenly spaced and blended linearly like those of agl_colour(), so a colour on
    // the track matches the bar at the same height.
    cairo_pattern_t* ramp = cairo_pattern_create_linear(0, top + bar_h, 0, top);
    for (std::size_t i = 0; i < kAglRamp.size(); ++i) {
      cairo_pattern_add_color_stop_rgb(ramp, static_cast<double>(i) / (kAglRamp.size() - 1),
                                       kAglRamp[i].r, kAglRamp[i].g, kAglRamp[i].b);
    }
    cairo_rectangle(cr, x, top, bar_w, bar_h);
    cairo_set_source(cr, ramp);
    cairo_fill(cr);
    // The context holds its own reference to the pattern, so this one can go.
    cairo_pattern_destroy(ramp);
    const double step = nice_step(agl_top_, 5);
    // The small tolerance keeps the top label when repeated adding overshoots by a rounding error.
    for (double v = 0; v <= agl_top_ + 1e-9; v += step) {
      const double y = top + bar_h - v / agl_top_ * bar_h;
      p_.line(x + bar_w, y, x + bar_w + p_.u(5), y, kInk, 1.0);
      p_.colour(kInk);
      p_.text(fmt::format("{:.0f}", v), x + bar_w + p_.u(8), y + p_.u(4), 11);
    }
  }

  void draw_profile() {
    cairo_t* cr = p_.cr();
    // Grid and altitude labels.
    const double step = nice_step(alt_hi_ - alt_lo_, 5);
    // Starts at the first multiple of the step inside the axis: from 20 to 1180 with a step of
    // 500, the lines are at 500 and 1000.
    for (double v = std::ceil(alt_lo_ / step) * step; v <= alt_hi_; v += step) {
      const double y = profile_y(v);
      p_.line(profile_.x, y, profile_.x + profile_.w, y, kGrid, 1.0);
      p_.colour(kInk);
      p_.text(fmt::format("{:.0f}", v), profile_.x - p_.u(8), y + p_.u(4), 11, 1.0);
    }
    const double span_s = static_cast<double>(s_.last - s_.first) / 1e6;
    const double tstep = time_step(span_s, 8);
    const double first_s = static_cast<double>(s_.first) / 1e6;
    // Grid lines fall on round clock times, not on multiples counted from take-off: a flight of
    // 1800 s from 10:02:10 has a step of 300 s and its first line at 10:05. With a span of 0 a
    // line can only sit at the left edge.
    for (double t = std::ceil(first_s / tstep) * tstep; t <= first_s + span_s; t += tstep) {
      const double x = profile_.x + (span_s > 0 ? (t - first_s) / span_s * (profile_.w - 1) : 0);
      p_.line(x, profile_.y, x, profile_.y + profile_.h, kGrid, 1.0);
      const std::string hhmmss = table_time(static_cast<MicrosUtc>(t * 1e6)).substr(11);
      p_.colour(kInk);
      // Seconds are shown when the step is under a minute; otherwise neighbouring labels differ in
      // their minutes already.
      p_.text(tstep < 60 ? hhmmss : hhmmss.substr(0, 5), x, profile_.y + profile_.h + p_.u(16),
              11, 0.5);
    }
    p_.colour(kInk);
    p_.text("time (UTC)", profile_.x + profile_.w / 2, profile_.y + profile_.h + p_.u(36), 12, 0.5,
            true);
    // Moves the origin left of the panel and turns it a quarter turn anticlockwise, so the text
    // reads upwards. The restore is needed before anything else is placed in picture coordinates.
    cairo_save(cr);
    cairo_translate(cr, profile_.x - p_.u(58), profile_.y + profile_.h / 2);
    cairo_rotate(cr, -std::numbers::pi / 2);
    p_.text("metres above sea level", 0, 0, 12, 0.5, true);
    cairo_restore(cr);

    // Terrain as an area, then the altitude line over it.
    cairo_save(cr);
    cairo_rectangle(cr, profile_.x, profile_.y, profile_.w, profile_.h);
    // Keeps the wide altitude line inside the panel until the restore below lifts the clip.
    cairo_clip(cr);
    bool open = false;
    double last_x = profile_.x;
    // The outline starts on the bottom edge under the first filled column, follows the terrain to
    // the right, and drops back to the edge at last_x to close. With no filled column nothing is
    // drawn.
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (!columns_[i].set) continue;
      const double x = profile_x(i);
      if (!open) {
        cairo_move_to(cr, x, profile_.y + profile_.h);
        open = true;
      }
      cairo_line_to(cr, x, profile_y(columns_[i].ground));
      last_x = x;
    }
    if (open) {
      cairo_line_to(cr, last_x, profile_.y + profile_.h);
      cairo_close_path(cr);
      p_.colour(kTerrain, 0.55);
      cairo_fill(cr);
    }
    open = false;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (!columns_[i].set) continue;
      const double x = profile_x(i);
      const double y = profile_y(columns_[i].alt);
      if (open) {
        cairo_line_to(cr, x, y);
      } else {
        cairo_move_to(cr, x, y);
        open = true;
      }
    }
    p_.colour(kAltitude);
    cairo_set_line_width(cr, p_.u(2.2));
    cairo_stroke(cr);
    cairo_restore(cr);

    // Legend, top left inside the panel.
    const double lx = profile_.x + p_.u(12);
    const double ly = profile_.y + p_.u(10);
    p_.rect(Box{lx - p_.u(6), ly - p_.u(4), p_.u(300), p_.u(46)}, rgb(0xFFFFFF), kGrid);
    p_.line(lx, ly + p_.u(9), lx + p_.u(26), ly + p_.u(9), kAltitude, p_.u(2.5));
    p_.colour(kInk);
    p_.text("altitude (GNSS, above sea level)", lx + p_.u(34), ly + p_.u(13), 12);
    p_.rect(Box{lx, ly + p_.u(22), p_.u(26), p_.u(12)}, rgb(0xC9B89C));
    p_.colour(kInk);
    p_.text("terrain (altitude − height above ground)", lx + p_.u(34), ly + p_.u(33), 12);
  }

  // Members are initialised in the order declared here, and the layout relies on it: w_ and h_
  // give p_ its unit, then title_h_, map_, profile_, proj_ and columns_ build on those before
  // them.
  const PlotRequest& req_;
  const RangeSummary& s_;
  double w_, h_;
  Painter p_;
  double title_h_;
  Box map_;
  Box profile_;
  MapProjection proj_;
  std::vector<ProfileColumn> columns_;
  double alt_lo_ = 0, alt_hi_ = 1, agl_top_ = 1;
  // Pixel positions of the first row, the latest row and the end of the last segment drawn.
  std::array<double, 2> first_{}, last_{}, last_drawn_{};
  double last_lat_ = 0, last_lon_ = 0, distance_m_ = 0;
  std::uint64_t count_ = 0;
};

// The match is case-sensitive, and draw() makes a PNG of any other name.
bool is_svg(const std::string& path) {
  return path.size() >= 4 && path.compare(path.size() - 4, 4, ".svg") == 0;
}

Result<void> draw(TrackSource& source, const PlotRequest& req) {
  auto fail = [&](Error e) { return std::move(e).context(fmt::format("could not draw {}", req.path)); };

  // Drawn under a temporary name beside the target, renamed when complete.
  Result<AtomicFile> file = AtomicFile::create(req.path);
  if (!file) return fail(std::move(file).error());
  // Cairo writes through this; the first failure is kept for the message.
  struct Sink {
    AtomicFile& file;
    std::optional<Error> failed;
  } sink{*file, std::nullopt};
  const cairo_write_func_t write = [](void* closure, const unsigned char* data,
                                      unsigned int length) {
    auto& s = *static_cast<Sink*>(closure);
    // After a failure nothing more is written, so the first error is the one kept, and cairo is
    // told to stop.
    if (!s.failed) {
      Result<void> w = s.file.write_all({reinterpret_cast<const char*>(data), length});
      if (!w) s.failed = std::move(w).error();
    }
    return s.failed ? CAIRO_STATUS_WRITE_ERROR : CAIRO_STATUS_SUCCESS;
  };

  // Declared after `file` and `sink`, so it is destroyed before them: an SVG surface may still
  // write through the sink when an early return destroys it.
  std::unique_ptr<cairo_surface_t, CairoSurface> surface(
      is_svg(req.path) ? cairo_svg_surface_create_for_stream(write, &sink, req.width, req.height)
                       : cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(req.width),
                                                    static_cast<int>(req.height)));
  // Cairo reports failure through an error surface, not a null pointer, so the status has to be
  // asked for.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return fail(Error(cairo_status_to_string(cairo_surface_status(surface.get()))));
  }
  Result<void> drawn = ok();
  {
    std::unique_ptr<cairo_t, CairoContext> cr(cairo_create(surface.get()));
    FlightPicture picture(cr.get(), req);
    picture.begin();
    drawn = source.read_range(req.range, false, [&](const TrackRow& row) {
      picture.add(row);
      return true;
    });
    if (drawn) picture.end();
    // An error stays in the context once it has happened, so one check after the drawing covers
    // all the calls before it.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
      return fail(Error(cairo_status_to_string(cairo_status(cr.get()))));
    }
  }
  if (!drawn) return fail(std::move(drawn).error());
  if (is_svg(req.path)) {
    // Finishing writes out the rest of the SVG, so it must come before the sink is checked. A PNG
    // is encoded in one go in the other branch.
    cairo_surface_finish(surface.get());
  } else if (const cairo_status_t st =
                 cairo_surface_write_to_png_stream(surface.get(), write, &sink);
             st != CAIRO_STATUS_SUCCESS && !sink.failed) {
    return fail(Error(cairo_status_to_string(st)));
  }
  // Comes ahead of cairo's own status because the sink holds the system's error, where cairo knows
  // merely that a write failed.
  if (sink.failed) return fail(std::move(*sink.failed));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return fail(Error(cairo_status_to_string(cairo_surface_status(surface.get()))));
  }
  if (auto committed = file->commit(); !committed) return fail(std::move(committed).error());
  return ok();
}

}  // namespace

Result<void> plot_flight(TrackSource& source, const PlotRequest& req) {
  // The surface and context live inside draw() and are gone when it returns, which the
  // process-wide resets below depend on. No other thread may be using cairo or fontconfig at that
  // moment.
  Result<void> drawn = draw(source, req);
  // Cairo and fontconfig keep their font caches for the life of the process;
  // with every surface gone they can let go, and a leak checker sees only
  // real leaks.
  cairo_debug_reset_static_data();
  FcFini();
  return drawn;
}

}  // namespace tervald::track

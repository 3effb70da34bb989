/*
 * Runs one parsed command against the database and returns the exit status. Listing and numbered
 * selection both split the stored fixes into flights through all_flights, so a number means the
 * same flight in both as long as the gap and the data are the same. Export streams rows from the
 * source through a writer into an Output, while plot first asks for the range's bounds. Failures
 * travel upwards as errors in a Result; a stale aircraft is no error but a status of 1.
 */
#include "track/track_commands.h"

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>

#include "config/config.h"
#include "track/export_writer.h"
#include "track/fleet_status.h"
#include "track/flights.h"
#include "track/output.h"
#include "track/plot.h"
#include "track/progress.h"
#include "track/stored_text.h"
#include "track/track_source.h"

namespace tervald::track {

namespace {

// Feeds the scanned points to a splitter, whose callback returns true to keep the scan going.
// There is no plane filter, because a flight's place in the whole list is its number.
Result<std::vector<Flight>> all_flights(TrackSource& source, std::int64_t gap_s) {
  FlightSplitter splitter(gap_s);
  if (auto r = source.scan_points([&](const FlightPoint& p) {
        splitter.add(p);
        return true;
      });
      !r) {
    return std::move(r).error();
  }
  return splitter.finish();
}

Result<void> write_stdout(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from the count so far.
    const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // errno has a meaning only after a negative result. A return of 0 becomes EIO, because trying
    // again could loop forever.
    if (n <= 0) return Error::os(n < 0 ? errno : EIO).context("could not write standard output");
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

// "; did you mean D-ONE?" when the column's collation holds other names
// equal to `plane` (it differs from them only in case or spaces); nothing
// otherwise, also when the lookup fails: it only adds to an error.
std::string near_names_hint(TrackSource& source, const std::string& plane) {
  Result<std::vector<std::string>> names = source.near_names(plane);
  if (!names || names->empty()) return "";
  std::string hint = "; did you mean ";
  for (std::size_t i = 0; i < names->size(); ++i) {
    if (i > 0) hint += ", ";
    hint += visible_text((*names)[i]);
  }
  return hint + "?";
}

Result<void> list_flights(TrackSource& source, const TrackCli& cli) {
  Result<std::vector<Flight>> all = all_flights(source, cli.gap_s);
  if (!all) return std::move(all).error();
  const std::string plane = cli.plane.value_or("");
  // The full list is kept beside the selection so that an empty result can be explained: no fixes
  // at all, none of this plane, or none since the given time.
  const std::vector<Flight> shown = select_flights(*all, plane, cli.since);
  if (shown.empty()) {
    if (all->empty()) return Error("TrackHistory holds no fixes");
    // Selecting again without the time shows whether the plane name alone is to blame.
    if (!plane.empty() && select_flights(*all, plane, std::nullopt).empty()) {
      return Error(fmt::format("no fixes of plane {} in TrackHistory{}", visible_text(plane),
                               near_names_hint(source, plane)));
    }
    // The time is dereferenced untested: only --since can have emptied the selection by now, given
    // that select_flights without a plane or a time keeps every flight.
    return Error(fmt::format("no flights{} since {}",
                             plane.empty() ? "" : " of plane " + visible_text(plane),
                             table_time(*cli.since)));
  }
  return write_stdout(flight_table(shown));
}

// The plane and time range that --flight or --plane/--from/--to name.
Result<RowRange> resolve_range(TrackSource& source, const TrackCli& cli) {
  // parse_track_cli has made sure that these three are set when there is no flight number.
  if (!cli.flight) return RowRange{*cli.plane, *cli.from, *cli.to};
  Result<std::vector<Flight>> all = all_flights(source, cli.gap_s);
  if (!all) return std::move(all).error();
  if (*cli.flight > all->size()) {
    if (all->empty()) return Error(fmt::format("no flight {}: TrackHistory holds no fixes", *cli.flight));
    return Error(fmt::format("no flight {}: the flights are numbered 1 to {}", *cli.flight,
                             all->size()));
  }
  // Numbers start at 1, so flight 1 is element 0. The parser refuses 0, and the test above refuses
  // numbers past the end.
  const Flight& f = (*all)[*cli.flight - 1];
  return RowRange{f.plane, f.start, f.end};
}

Error no_fixes(TrackSource& source, const RowRange& range) {
  return Error(fmt::format("no fixes of plane {} between {} and {} UTC{}",
                           visible_text(range.plane), table_time(range.from), table_time(range.to),
                           near_names_hint(source, range.plane)));
}

// An empty range must stop here: its bounds would be the zeros they start with, and a plot would
// take them for real positions.
Result<RangeSummary> summarize_nonempty(TrackSource& source, const RowRange& range) {
  Result<RangeSummary> summary = source.summarize(range);
  if (!summary) return summary;
  if (summary->rows == 0) return no_fixes(source, range);
  return summary;
}

// One pass over the rows: the writer starts at the first row, so an export
// costs the server a single query. Only a progress bar needs the count first.
Result<void> export_range(TrackSource& source, const TrackCli& cli, const RowRange& range) {
  Result<Output> out = Output::open(cli.output);
  if (!out) return std::move(out).error();
  // Stays 0 when no bar is wanted; the bar is then disabled and ignores its updates.
  std::uint64_t total = 0;
  const bool show_progress = progress_wanted(out->is_terminal());
  if (show_progress) {
    Result<RangeSummary> summary = source.summarize(range);
    if (!summary) return std::move(summary).error();
    total = summary->rows;
  }
  ProgressBar progress("exporting", total, show_progress);
  ExportInfo info;
  info.plane = range.plane;
  info.points = cli.points;
  info.has_fix_time = source.has_fix_time();
  info.has_fix_key = source.has_fix_key();
  std::unique_ptr<ExportWriter> writer;
  std::uint64_t done = 0;
  // The second argument is true for CSV alone, the one format that uses the latlon text.
  Result<void> read = source.read_range(range, *cli.format == Format::Csv, [&](const TrackRow& row) {
    // Created late because `info` needs the first row's time. A writer that is still null after
    // the read also shows that the range had no rows.
    if (!writer) {
      info.first = row.time;
      writer = make_writer(*cli.format, info, *out);
      writer->begin();
    }
    writer->add(row);
    progress.update(++done);
    // False ends the read once the output has failed, so the remaining rows are not fetched for
    // nothing.
    return !out->failed();
  });
  // The order counts: a read error comes before "no fixes", and commit comes last, so a failed or
  // empty export returns without committing.
  if (!read) return read;
  if (!writer) return no_fixes(source, range);
  if (auto ended = writer->end(); !ended) return ended;
  return out->commit();
}

Result<int> fleet_status(TrackSource& source, const TrackCli& cli) {
  // Read once, so that the window, the verdicts and the printed ages refer to the same instant.
  const MicrosUtc now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  Result<std::vector<StatusRow>> status = source.read_status();
  if (!status) return std::move(status).error();
  // Times are in microseconds: the default window of 86400 s starts 86,400,000,000 before now. The
  // second bound lies one hour back.
  Result<std::vector<PlaneFixes>> fixes =
      source.recent_fixes(now - cli.window_s * 1'000'000, now - 3'600'000'000);
  if (!fixes) return std::move(fixes).error();
  const std::vector<Aircraft> fleet = judge_fleet(*status, *fixes, now, cli.gap_s);
  const std::string text =
      cli.json ? fleet_json(fleet, now, cli.window_s, cli.gap_s) : fleet_table(fleet, now);
  if (auto written = write_stdout(text); !written) return std::move(written).error();
  // Decided after the text is written, so a stale fleet still gets its report.
  return fleet_ok(fleet) ? 0 : 1;
}

Result<int> done(Result<void> r) {
  if (!r) return std::move(r).error();
  return 0;
}

}  // namespace

Result<int> run_track(const TrackCli& cli) {
  Result<Config> config = load_config(cli.config);
  if (!config) return std::move(config).error().context(fmt::format("failed to load config: {}", cli.config));
  Result<TrackSource> source = TrackSource::open(config->database);
  if (!source) return std::move(source).error();

  // These two commands need no range. Only export and plot go on to resolve_range, and for them
  // the parser has checked the options it reads.
  if (cli.command == Command::Flights) return done(list_flights(*source, cli));
  if (cli.command == Command::Status) return fleet_status(*source, cli);

  Result<RowRange> range = resolve_range(*source, cli);
  if (!range) return std::move(range).error();
  if (cli.command == Command::Export) return done(export_range(*source, cli, *range));

  // A picture needs its bounds before the first line is drawn.
  Result<RangeSummary> summary = summarize_nonempty(*source, *range);
  if (!summary) return std::move(summary).error();
  PlotRequest request{*range, *summary, cli.output, cli.width, cli.height};
  return done(plot_flight(*source, request));
}

}  // namespace tervald::track

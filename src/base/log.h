// Process-wide log output: one line per event on standard output, filtered by
// level per target. A suppressed event costs one level comparison. Lines are
// stamped when logged and written by a thread of their own, so a stalled
// standard output never blocks the thread that logs: what it cannot hold is
// dropped, and one WARN line says how many once output flows again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tervald::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The module paths that events carry; they serve the filter only.
enum class Target : std::uint8_t { Core, Db, Dem, Ntp, Ubx };
inline constexpr std::size_t kTargetCount = 5;
inline constexpr std::array<std::string_view, kTargetCount> kTargetPaths = {
    "tervald_ng", "tervald_ng::db", "tervald_ng::dem", "tervald_ng::ntp", "tervald_ng::gps::ubx"};

// Maximum level admitted per target, the result of parsing a filter text.
using LevelFilter = std::array<Level, kTargetCount>;

// Parses a filter text ("info", "warn,tervald_ng::db=debug", "3", ...). An
// empty text admits nothing; any unparsable directive makes the whole text
// fall back to "info".
LevelFilter parse_filter(std::string_view text);

// Installs the output on standard output with the filter built from `text`.
// Colour codes are written unless NO_COLOR is set to a non-empty value. When
// standard output is the systemd journal's stream, lines are written as
// journal_line() lays them out instead.
// A second call is a fatal internal failure (exit status 101).
void init_logging(std::string_view text);

// Writes every queued line, waiting at most about 1 s for a stalled standard
// output, then stops the output: later events are not written. Called before
// the process reports its end; an exit that skips it runs it on the way out.
// Does nothing before init_logging or the second time.
void finish_logging();

// "Apr-03-2026 14:05:09.123" for the current local time, or "<unknown time>".
std::string local_timestamp();

// Formats one line (without the time stamp decision): used by the output and
// its tests. `timestamp` is written as given.
std::string format_line(std::string_view timestamp, Level level, std::string_view message,
                        bool colour);

// Whether `fd` is the stream that `journal_stream` names: the value of
// $JOURNAL_STREAM, "DEVICE:INODE" in decimal. A value that does not parse
// names nothing.
bool is_journal_stream(std::string_view journal_stream, int fd);

// Formats one line for the journal: the syslog priority prefix ("<3>" ERROR,
// "<4>" WARN, "<6>" INFO, "<7>" DEBUG and TRACE) and the message, without the
// time stamp and colour the journal adds itself. Every line of a message
// that spans several carries the prefix, so no text inside a message can set
// the priority of the next line.
std::string journal_line(Level level, std::string_view message);

namespace detail {
extern LevelFilter g_filter;  // all Off until an output is installed
void emit(Target target, Level level, fmt::string_view format, fmt::format_args args);

// Test seam: route admitted events to `sink` instead of standard output.
// uninstall_for_test() puts the filter back to "nothing admitted".
using TestSink = std::function<void(Target, Level, std::string_view message)>;
void install_for_test(std::string_view filter_text, TestSink sink);
void uninstall_for_test();
}  // namespace detail

inline bool enabled(Target target, Level level) {
  return static_cast<std::uint8_t>(level) <=
         static_cast<std::uint8_t>(detail::g_filter[static_cast<std::size_t>(target)]);
}

template <typename... Args>
inline void write(Target target, Level level, fmt::format_string<Args...> format,
                  Args&&... args) {
  if (enabled(target, level)) detail::emit(target, level, format, fmt::make_format_args(args...));
}

template <typename... Args>
inline void error(Target t, fmt::format_string<Args...> f, Args&&... a) {
  write(t, Level::Error, f, std::forward<Args>(a)...);
}
template <typename... Args>
inline void warn(Target t, fmt::format_string<Args...> f, Args&&... a) {
  write(t, Level::Warn, f, std::forward<Args>(a)...);
}
template <typename... Args>
inline void info(Target t, fmt::format_string<Args...> f, Args&&... a) {
  write(t, Level::Info, f, std::forward<Args>(a)...);
}
template <typename... Args>
inline void debug(Target t, fmt::format_string<Args...> f, Args&&... a) {
  write(t, Level::Debug, f, std::forward<Args>(a)...);
}
template <typename... Args>
inline void trace(Target t, fmt::format_string<Args...> f, Args&&... a) {
  write(t, Level::Trace, f, std::forward<Args>(a)...);
}

}  // namespace tervald::log

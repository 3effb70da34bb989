#include "log.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "log_queue.h"

namespace tervald::log {

namespace detail {
LevelFilter g_filter{};  // every target Off: nothing is written before installation
}  // namespace detail

namespace {

std::optional<Level> parse_level(std::string_view text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    return static_cast<Level>(text[0] - '0');
  }
  static constexpr std::array<std::pair<std::string_view, Level>, 6> kNames = {{
      {"off", Level::Off},
      {"error", Level::Error},
      {"warn", Level::Warn},
      {"info", Level::Info},
      {"debug", Level::Debug},
      {"trace", Level::Trace},
  }};
  for (const auto& [name, level] : kNames) {
    if (text.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < text.size() && same; ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (const char c : target) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The event target `path` is `target` itself or a module below it.
bool covers(std::string_view target, std::string_view path) {
  if (path.size() < target.size() || path.substr(0, target.size()) != target) return false;
  return path.size() == target.size() || path.substr(target.size(), 2) == "::";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Directive {
  std::string_view target;  // empty: every target
  Level level;
};

std::optional<LevelFilter> try_parse_filter(std::string_view text) {
  std::vector<Directive> directives;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(piece);
        if (!level) return std::nullopt;
        directives.push_back({{}, *level});
      } else {
        const std::string_view target = trim(piece.substr(0, eq));
        const auto level = parse_level(trim(piece.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        directives.push_back({target, *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }

  LevelFilter filter{};
  for (std::size_t t = 0; t < kTargetCount; ++t) {
    std::optional<Directive> best;
    for (const Directive& d : directives) {
      if (!d.target.empty() && !covers(d.target, kTargetPaths[t])) continue;
      if (!best || d.target.size() >= best->target.size()) best = d;
    }
    filter[t] = best ? best->level : Level::Off;
  }
  return filter;
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "     ";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

char priority_digit(Level level) {
  switch (level) {
    case Level::Error: return '3';
    case Level::Warn: return '4';
    case Level::Info: return '6';
    case Level::Debug:
    case Level::Trace:
    case Level::Off: break;
  }
  return '7';
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string timestamp_of(std::chrono::system_clock::time_point tp) {
  static constexpr std::array<const char*, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto since_epoch = tp.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs);
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_mon < 0 || tm.tm_mon > 11) {
    return "<unknown time>";
  }
  return fmt::format("{}-{:02}-{:04} {:02}:{:02}:{:02}.{:03}",
                     kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_mday, tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis.count()));
}

// Writes `line` to standard output with one write call where the system
// takes it whole. A line that cannot be written is dropped and the failure
// reported on standard error.
void write_line(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      const std::string report = "failed to write log line: " + os_error_text(err) + "\n";
      // Nothing more can be done when standard error fails too.
      [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, report.data(), report.size());
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Text held for a stalled standard output before lines are dropped: some
// 3,000 lines, hours of a run at "info", minutes at "trace".
constexpr std::size_t kQueueBytes = std::size_t{256} << 10;
// How long the exit waits for a stalled standard output to take what is queued.
constexpr std::chrono::seconds kFinishLimit{1};

// The process-wide log output. Never destroyed: a thread that logs during
// the exit finds it intact, and a writer blocked on a stalled standard
// output is ended with the process rather than joined.
struct Output {
  bool installed = false;
  bool finished = false;
  bool colour = false;
  bool journal = false;
  std::optional<LineQueue> queue;
  std::thread writer;
  detail::TestSink test_sink;
};

Output& output() {
  static Output* const out = new Output;
  return *out;
}

std::string output_line(const Output& out, Level level, std::string_view message) {
  if (out.journal) return journal_line(level, message);
  return format_line(local_timestamp(), level, message, out.colour);
}

// The writer thread: the only one that writes log lines to standard output,
// so only it waits when nobody reads them.
void write_queued(LineQueue& queue, const Output& out) {
  LineQueue::Batch batch;
  while (queue.take(batch)) {
    for (const std::string& line : batch.lines) write_line(line);
    if (batch.dropped > 0) {
      const std::string note =
          fmt::format("{} log lines dropped: standard output was not read", batch.dropped);
      write_line(output_line(out, Level::Warn, note));
    }
    queue.written();
  }
}

}  // namespace

LevelFilter parse_filter(std::string_view text) {
  if (auto filter = try_parse_filter(text)) return *filter;
  return *try_parse_filter("info");
}

std::string local_timestamp() { return timestamp_of(std::chrono::system_clock::now()); }

std::string format_line(std::string_view timestamp, Level level, std::string_view message,
                        bool colour) {
  std::string line;
  line.reserve(timestamp.size() + message.size() + 32);
  if (colour) {
    line.append("\x1b[2m").append(timestamp).append("\x1b[0m ");
    line.append(level_colour(level)).append(level_text(level)).append("\x1b[0m ");
  } else {
    line.append(timestamp).append(" ").append(level_text(level)).append(" ");
  }
  line.append(message).append("\n");
  return line;
}

bool is_journal_stream(std::string_view journal_stream, int fd) {
  const std::size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  const auto dev = decimal(journal_stream.substr(0, colon));
  const auto ino = decimal(journal_stream.substr(colon + 1));
  struct stat st {};
  if (!dev || !ino || ::fstat(fd, &st) != 0) return false;
  return st.st_dev == *dev && st.st_ino == *ino;
}

std::string journal_line(Level level, std::string_view message) {
  const char prefix[] = {'<', priority_digit(level), '>'};
  const std::string_view pre(prefix, sizeof prefix);
  std::string line;
  line.reserve(message.size() + 8);
  line.append(pre);
  for (const char c : message) {
    // The journal ends an entry at a newline and at a NUL byte alike.
    if (c == '\n' || c == '\0') {
      line.push_back('\n');
      line.append(pre);
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');
  return line;
}

void init_logging(std::string_view text) {
  Output& out = output();
  if (out.installed) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::exit(101);
  }
  out.installed = true;
  tzset();
  const char* no_color = std::getenv("NO_COLOR");
  out.colour = no_color == nullptr || no_color[0] == '\0';
  // Compared with standard output itself: a program started with this
  // variable inherited may have its output elsewhere.
  const char* journal_stream = std::getenv("JOURNAL_STREAM");
  out.journal = journal_stream != nullptr && is_journal_stream(journal_stream, STDOUT_FILENO);
  out.queue.emplace(kQueueBytes);
  // The writer takes no signals: Ctrl-C is for the thread that waits for it,
  // which is set up later and would otherwise find this one taking it.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  out.writer = std::thread(write_queued, std::ref(*out.queue), std::cref(out));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // Exits that do not pass through finish_logging still write what is queued.
  std::atexit(finish_logging);
  detail::g_filter = parse_filter(text);
}

void finish_logging() {
  Output& out = output();
  if (!out.queue || out.finished) return;
  out.finished = true;
  // Closed first: the writer then ends right after the last queued line.
  out.queue->close();
  // A writer still blocked on standard output ends with the process.
  if (out.queue->wait_written(kFinishLimit)) out.writer.join();
}

namespace detail {

void emit(Target target, Level level, fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer buffer;
  fmt::vformat_to(std::back_inserter(buffer), format, args);
  const std::string_view message(buffer.data(), buffer.size());
  Output& out = output();
  if (out.test_sink) {
    out.test_sink(target, level, message);
    return;
  }
  // Stamped now, written when standard output takes it.
  if (out.queue) out.queue->push(output_line(out, level, message));
}

void install_for_test(std::string_view filter_text, TestSink sink) {
  output().test_sink = std::move(sink);
  g_filter = parse_filter(filter_text);
}

void uninstall_for_test() {
  output().test_sink = nullptr;
  g_filter = LevelFilter{};
}

}  // namespace detail

}  // namespace tervald::log

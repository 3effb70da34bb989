/*
 * Shows progress as one line on standard error that is rewritten in place. Nothing appears in the
 * first half second, so short exports stay quiet, and redraws are at least 100 ms apart. The line
 * is erased on destruction if it was ever shown.
 */
#include "track/progress.h"

#include <unistd.h>

#include <fmt/format.h>

namespace tervald::track {

namespace {

constexpr auto kQuietStart = std::chrono::milliseconds(500);
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr std::size_t kBarWidth = 30;

void write_stderr(const std::string& text) {
  // A failed progress write must not disturb the export.
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

bool progress_wanted(bool output_is_terminal) {
  // A bar would get mixed into output that goes to a terminal.
  return isatty(STDERR_FILENO) == 1 && !output_is_terminal;
}

ProgressBar::ProgressBar(std::string label, std::uint64_t total, bool enabled)
    : label_(std::move(label)),
      total_(total),
      enabled_(enabled && total > 0),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

ProgressBar::~ProgressBar() {
  // Returns to the start of the line and erases it.
  if (shown_) write_stderr("\r\x1b[2K");
}

std::string ProgressBar::render(std::string_view label, std::uint64_t done, std::uint64_t total) {
  // Capped so that kBarWidth - filled cannot wrap below zero. 45 of 200 fills 6 of the 30 cells
  // and reads 22%, both rounded down.
  if (done > total) done = total;
  const std::size_t filled = total == 0 ? kBarWidth : static_cast<std::size_t>(done * kBarWidth / total);
  const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);
  return fmt::format("{} [{}{}] {:3d}% {}/{} fixes", label, std::string(filled, '#'),
                     std::string(kBarWidth - filled, '.'), percent, done, total);
}

void ProgressBar::redraw(std::uint64_t done) {
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < kQuietStart || now - last_ < kRedrawEvery) return;
  last_ = now;
  shown_ = true;
  write_stderr("\r" + render(label_, done, total_));
}

}  // namespace tervald::track

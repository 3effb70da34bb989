// A progress bar on standard error for long exports: shown only when
// standard error is a terminal and the export does not go to one, and only
// once the export has taken longer than a moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tervald::track {

class ProgressBar {
 public:
  // `enabled` false makes every call a no-op.
  ProgressBar(std::string label, std::uint64_t total, bool enabled);
  ~ProgressBar();  // clears the bar
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Reports that `done` rows are written; cheap when called for every row.
  void update(std::uint64_t done) {
    if (enabled_ && (done & 0x3FF) == 0) redraw(done);
  }

  // The bar's text for `done` of `total` rows.
  static std::string render(std::string_view label, std::uint64_t done, std::uint64_t total);

 private:
  void redraw(std::uint64_t done);

  std::string label_;
  std::uint64_t total_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

// True when standard error is a terminal and the output descriptor is not.
bool progress_wanted(bool output_is_terminal);

}  // namespace tervald::track

// Captures log events in a test instead of writing them to standard output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tervald::test {

struct LogEvent {
  log::Target target;
  log::Level level;
  std::string message;
};

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LogEvent>& events() const { return events_; }
  // Messages at `level`, in order.
  std::vector<std::string> messages(log::Level level) const;
  // Number of events whose message equals `message` exactly.
  std::size_t count(std::string_view message) const;
  void clear() { events_.clear(); }

 private:
  std::vector<LogEvent> events_;
};

}  // namespace tervald::test

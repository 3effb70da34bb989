/*
 * Collects log events in memory by installing a callback as the log sink for the object's
 * lifetime; the destructor removes it before events_ is destroyed, since the callback holds a
 * pointer to this object.
 */
#include "support/log_capture.h"

namespace tervald::test {

LogCapture::LogCapture(std::string_view filter) {
  log::detail::install_for_test(filter, [this](log::Target t, log::Level l, std::string_view m) {
    events_.push_back({t, l, std::string(m)});
  });
}

LogCapture::~LogCapture() { log::detail::uninstall_for_test(); }

std::vector<std::string> LogCapture::messages(log::Level level) const {
  std::vector<std::string> out;
  for (const auto& e : events_) {
    if (e.level == level) out.push_back(e.message);
  }
  return out;
}

std::size_t LogCapture::count(std::string_view message) const {
  std::size_t n = 0;
  for (const auto& e : events_) n += e.message == message ? 1 : 0;
  return n;
}

}  // namespace tervald::test

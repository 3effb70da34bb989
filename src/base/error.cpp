/*
 * Turns errors into text from a chain stored innermost first: adding context appends, and both
 * renderings read it backwards, one joining the messages on a single line, the other laying them
 * out as a report.
 */
#include "error.h"

#include <cstring>

#include <fmt/format.h>

namespace tervald {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

Error Error::os(int errnum) { return Error(os_error_text(errnum)); }

Error Error::context(std::string outer) && {
  chain_.push_back(std::move(outer));
  return std::move(*this);
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  // The move selects the && overload; without it this call would resolve to this same function and
  // recurse without end.
  return std::move(copy).context(std::move(outer));
}

std::string Error::chain_text() const {
  std::string text;
  for (auto part = chain_.rbegin(); part != chain_.rend(); ++part) {
    // Tests the text, not the position, so an empty outermost message leaves no leading separator.
    if (!text.empty()) text += ": ";
    text += *part;
  }
  return text;
}

namespace {

// Appends `message`, indenting its further lines by `indent` spaces.
void append_indented(std::string& out, std::string_view message, std::string_view indent) {
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = message.find('\n', start);
    out.append(message.substr(start, nl == std::string_view::npos ? nl : nl - start));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    out.append(indent);
  }
}

}  // namespace

std::string Error::report() const {
  const std::vector<std::string> messages = chain();
  std::string out = "Error: ";
  append_indented(out, messages.front(), "");
  if (messages.size() == 1) return out;
  out.append("\nCaused by:\n");
  if (messages.size() == 2) {
    out.append("    ");
    append_indented(out, messages[1], "    ");
    return out;
  }
  for (std::size_t i = 1; i < messages.size(); ++i) {
    // Numbering starts at 0 for the first cause. Five columns plus colon and space make 7, the
    // width of the indent below, so further lines align.
    out.append(fmt::format("{:>5}: ", i - 1));
    append_indented(out, messages[i], "       ");
  }
  return out;
}

}  // namespace tervald

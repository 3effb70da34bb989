// The look over configuration text that runs before the TOML reader: any
// bytes, and a password line after any text that leaves the key readable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_scan.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tervald::ConfigScan scan = tervald::scan_config_text(text);

  // One entry per line; a masked line keeps only what came before the secret.
  std::size_t lines = 1;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  check(scan.secret_from.size() == lines);
  if (scan.deep_key) check(scan.deep_key->line >= 1 && scan.deep_key->line <= lines);
  std::size_t start = 0;
  for (std::size_t line = 1; line <= lines; ++line) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view content = text.substr(start, end - start);
    const std::string shown = scan.masked(line, content);
    if (scan.is_secret(line)) {
      check(shown.size() >= 3 && shown.compare(shown.size() - 3, 3, "***") == 0);
      const std::string_view kept = std::string_view(shown).substr(0, shown.size() - 3);
      check(content.substr(0, kept.size()) == kept ||
            (kept.back() == ' ' && content.substr(0, kept.size() - 1) == kept.substr(0, kept.size() - 1)));
    } else {
      check(shown == content);
    }
    start = end + 1;
  }

  // Whatever a password's value holds, its line is shown as the key and ***.
  if (text.find('\n') == std::string_view::npos) {
    const std::string line = "password = " + std::string(text);
    check(tervald::scan_config_text(line).masked(1, line) == "password = ***");
  }
  return 0;
}

// The line buffer over arbitrary bytes, each line parsed as a sentence and
// made into a fix; and the sentence parser over the raw input as one line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "gps/nmea.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void parse(std::string_view line) {
  const auto sentence = tervald::gps::parse_nmea_sentence(line);
  const auto* gga = std::get_if<tervald::gps::GgaSentence>(&sentence);
  if (!gga) return;
  check(gga->raw == line);
  // The strict number reader lets no nan or infinity through.
  check(std::isfinite(gga->lat) && std::isfinite(gga->lon) && std::isfinite(gga->alt));
  if (tervald::gps::gga_is_fix(*gga)) {
    const auto fix = tervald::gps::fix_from_gga(*gga, 0.0, "fuzz");
    check(fix.fixqual != 0 && fix.raw_nmea && !fix.pdop && !(fix.lat == 0.0 && fix.lon == 0.0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tervald::gps::NmeaLineBuffer lines;
  for (std::size_t i = 0; i < size; ++i) {
    auto line = lines.push_byte(data[i]);
    if (!line) continue;
    check(line->size() <= tervald::gps::kNmeaMaxLine);
    check(line->empty() || (line->front() != ' ' && line->back() != ' '));
    for (char c : *line) check(c >= 0x20 && c <= 0x7E);
    // A '$' always starts a line, so there is none but the first character.
    const std::size_t dollar = line->rfind('$');
    check(dollar == std::string_view::npos || dollar == 0);
    parse(*line);
  }

  parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

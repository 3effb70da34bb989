/*
 * Turns TOML text into a Config, or into one error message that points at the place, with the
 * password masked in the quoted line. load_config reads the file under a size limit and passes the
 * text to parse_config, which runs scan_config_text, then the TOML library, then decode_root with
 * one decoder per table. The decoders visit entries in document order and stop at the first
 * DecodeError; a key they do not know is skipped. Errors with a position, from the library or a
 * decoder, go through positioned, which relies on the scan, so scan and parse must see the same
 * text.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "config/config_scan.h"
#include "db/server_list.h"

namespace tervald {
namespace {

// A decoding failure: the message and, when known, the source region.
struct DecodeError {
  std::string message;
  // Empty for a missing field, since there is no place in the text to point at.
  std::optional<toml::source_region> where;
  bool from_reader = false;  // the TOML reader's own words, which may quote the text
};

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Writes the number without an exponent and with a decimal point, so it cannot be taken for an
// integer: 1e3 gives 1000.0. NaN and the infinities are answered first, as they have no digits to
// print.
std::string float_text(double v) {
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-inf";
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string text(buf, r.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// How a found value is described in a type error.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string " + debug_quoted(**node.as_string());
    case toml::node_type::integer: return fmt::format("integer `{}`", **node.as_integer());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(**node.as_floating_point()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", **node.as_boolean());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table:
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
    case toml::node_type::none: break;
  }
  return "map";
}

// Puts the found value into the message, and positioned masks only the source line, not the
// message. A key with a secret value must therefore go through take_secret.
DecodeError type_error(const toml::node& node, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(node), expected), node.source()};
}

// The type alone, for a value whose text must not be shown.
std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "floating point";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::array: return "sequence";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::table:
    case toml::node_type::none: break;
  }
  return "map";
}

using Decoded = std::optional<DecodeError>;

Decoded take_string(const toml::node& node, std::string& out) {
  if (const auto* s = node.as_string()) {
    out = **s;
    return std::nullopt;
  }
  return type_error(node, "a string");
}

// Like take_string, but a wrong type is named without its value.
Decoded take_secret(const toml::node& node, std::string& out) {
  if (const auto* s = node.as_string()) {
    out = **s;
    return std::nullopt;
  }
  return DecodeError{fmt::format("invalid type: {}, expected a string", type_name(node)),
                     node.source()};
}

Decoded take_bool(const toml::node& node, bool& out) {
  if (const auto* b = node.as_boolean()) {
    out = **b;
    return std::nullopt;
  }
  return type_error(node, "a boolean");
}

// TOML integers are signed 64-bit, so the sign is tested before the cast: -1 as unsigned would be
// a huge number. The upper limit follows from U: for a u8, 300 exceeds 255 and is refused, while
// for a u64 no value can be too large. The parameter type_name is the wording for the message and
// hides the function of that name.
template <typename U>
Decoded take_unsigned(const toml::node& node, U& out, std::string_view type_name) {
  const auto* i = node.as_integer();
  if (i == nullptr) return type_error(node, type_name);
  const std::int64_t v = **i;
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
    return DecodeError{fmt::format("invalid value: integer `{}`, expected {}", v, type_name),
                       node.source()};
  }
  out = static_cast<U>(v);
  return std::nullopt;
}

// A table's entries in document order (the library keeps them sorted by key).
std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(
    const toml::table& table) {
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  // The views and pointers refer into table, which must outlive the list.
  for (const auto& [key, node] : table) entries.emplace_back(key.str(), &node);
  // The order decides which error is reported: with two bad values the one higher up in the file
  // wins, not the one whose key sorts first.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

// A list of servers, each checked as the connection will read it.
Decoded take_hosts(const toml::node& node, std::vector<std::string>& out) {
  const auto* array = node.as_array();
  if (array == nullptr) return type_error(node, "a sequence of strings");
  if (array->empty()) {
    return DecodeError{"invalid length 0, expected at least one server", node.source()};
  }
  // The list in the file replaces what out held; it is not added to it.
  out.clear();
  for (const toml::node& element : *array) {
    std::string entry;
    if (auto e = take_string(element, entry)) return e;
    // The parsed server serves only as a check; the text is kept as written.
    if (Result<db::DbServer> server = db::parse_server(entry); !server) {
      return DecodeError{fmt::format("invalid value: {}", server.error().message()),
                         element.source()};
    }
    out.push_back(std::move(entry));
  }
  return std::nullopt;
}

// `hosts` and `host`/`port` exclude each other. The keys seen are recorded and compared after the
// loop, since either may come first, and it is the presence of a key that counts: a `port` equal
// to the default still clashes with `hosts`.
Decoded decode_database(const toml::node& node, db::DatabaseConfig& out) {
  const auto* table = node.as_table();
  if (table == nullptr) return type_error(node, "struct DatabaseConfig");
  const toml::node* hosts = nullptr;
  bool single_server = false;
  for (const auto& [key, value] : in_document_order(*table)) {
    Decoded e;
    if (key == "host") e = take_string(*value, out.host);
    else if (key == "port") e = take_unsigned(*value, out.port, "u16");
    else if (key == "user") e = take_string(*value, out.user);
    else if (key == "password") e = take_secret(*value, out.password);
    else if (key == "database") e = take_string(*value, out.database);
    else if (key == "hosts") e = take_hosts(*value, out.hosts);
    else if (key == "status_id") e = take_unsigned(*value, out.status_id, "u64");
    else if (key == "flush_ms") e = take_unsigned(*value, out.flush_ms, "u32");
    // The range checks below read the decoded value, so they may run only once decoding has
    // succeeded.
    if (e) return e;
    // A fix waits at most a second before it goes to the backlog.
    if (key == "flush_ms" && out.flush_ms > 1000) {
      return DecodeError{
          fmt::format("invalid value: integer `{}`, expected at most 1000 (ms)", out.flush_ms),
          value->source()};
    }
    if (key == "host" || key == "port") single_server = true;
    if (key == "hosts") hosts = value;
    // Id 0 in an AUTO_INCREMENT column makes the server pick a new id: every
    // status write would add a row.
    if (key == "status_id" && out.status_id == 0) {
      return DecodeError{"invalid value: integer `0`, expected a Status row id from 1",
                         value->source()};
    }
  }
  if (hosts != nullptr && single_server) {
    return DecodeError{"`hosts` replaces `host` and `port`: give either `hosts` or `host`/`port`",
                       hosts->source()};
  }
  return std::nullopt;
}

Decoded decode_ntp(const toml::node& node, NtpConfig& out) {
  const auto* table = node.as_table();
  if (table == nullptr) return type_error(node, "struct NtpConfig");
  // Keys the table leaves out keep the values that out came with.
  for (const auto& [key, value] : in_document_order(*table)) {
    Decoded e;
    if (key == "enable_shm") e = take_bool(*value, out.enable_shm);
    else if (key == "shm_unit") e = take_unsigned(*value, out.shm_unit, "u8");
    if (e) return e;
  }
  return std::nullopt;
}

Decoded decode_dem(const toml::node& node, DemConfig& out) {
  const auto* table = node.as_table();
  if (table == nullptr) return type_error(node, "struct DemConfig");
  for (const auto& [key, value] : in_document_order(*table)) {
    if (key == "path") {
      if (auto e = take_string(*value, out.path)) return e;
    }
  }
  return std::nullopt;
}

Decoded decode_backlog(const toml::node& node, db::BacklogConfig& out) {
  const auto* table = node.as_table();
  if (table == nullptr) return type_error(node, "struct BacklogConfig");
  for (const auto& [key, value] : in_document_order(*table)) {
    Decoded e;
    if (key == "path") {
      e = take_string(*value, out.path);
    } else if (key == "max_mb") {
      e = take_unsigned(*value, out.max_mb, "u32");
      // On a decoding error max_mb still holds its former value, so the test for zero is skipped
      // and the first error kept.
      if (!e && out.max_mb == 0) {
        e = DecodeError{"invalid value: integer `0`, expected at least 1 (MiB)", value->source()};
      }
    }
    if (e) return e;
  }
  return std::nullopt;
}

Decoded decode_metrics(const toml::node& node, MetricsConfig& out) {
  const auto* table = node.as_table();
  if (table == nullptr) return type_error(node, "struct MetricsConfig");
  for (const auto& [key, value] : in_document_order(*table)) {
    if (key == "textfile") {
      if (auto e = take_string(*value, out.textfile)) return e;
    }
  }
  return std::nullopt;
}

// The two required keys are tracked by flags, not by testing for empty strings, so `gpsdevice =
// ""` counts as given. Their absence is reported only after every entry has decoded, and gpsdevice
// comes first if both are missing.
Decoded decode_root(const toml::table& root, Config& out) {
  bool have_device = false;
  bool have_plane = false;
  for (const auto& [key, value] : in_document_order(root)) {
    Decoded e;
    if (key == "gpsdevice") {
      e = take_string(*value, out.gpsdevice);
      have_device = true;
    } else if (key == "PlaneID") {
      e = take_string(*value, out.PlaneID);
      have_plane = true;
    } else if (key == "baud") {
      e = take_unsigned(*value, out.baud, "u32");
    } else if (key == "log_level") {
      e = take_string(*value, out.log_level);
    } else if (key == "database") {
      e = decode_database(*value, out.database);
    } else if (key == "ntp") {
      e = decode_ntp(*value, out.ntp);
    } else if (key == "dem") {
      e = decode_dem(*value, out.dem);
    } else if (key == "backlog") {
      e = decode_backlog(*value, out.backlog);
    } else if (key == "metrics") {
      e = decode_metrics(*value, out.metrics);
    }
    if (e) return e;
  }
  if (!have_device) return DecodeError{"missing field `gpsdevice`", std::nullopt};
  if (!have_plane) return DecodeError{"missing field `PlaneID`", std::nullopt};
  return std::nullopt;
}

// Line `line` (from 1) of `text`, without its line ending.
std::string_view source_line(std::string_view text, std::size_t line) {
  // The result is empty when the text has fewer lines. After a final newline start equals
  // text.size(), which substr accepts and answers with an empty view.
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  const auto end = text.find('\n', start);
  std::string_view content = text.substr(start, end == std::string_view::npos ? end : end - start);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  return content;
}

// The reader's multi-line layout: position, gutter, source line, carets, message.
// Any password on the quoted line is shown as "***".
std::string positioned(std::string_view text, const ConfigScan& scan,
                       const toml::source_region& where, std::string_view message) {
  // Positions count from 1; a region that was never filled in holds 0, which would make column - 1
  // below wrap around.
  const std::size_t line = std::max<std::size_t>(where.begin.line, 1);
  const std::size_t column = std::max<std::size_t>(where.begin.column, 1);
  // The line is masked before anything is measured on it, so the carets are cut to the masked
  // text. `password = 12345` becomes `password = ***`, 14 characters, and a region five wide at
  // column 12 gets 14 - 11 = 3 carets, which hides the real length.
  const std::string content = scan.masked(line, source_line(text, line));
  std::size_t carets = 1;
  if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
    carets = where.end.column - where.begin.column;
  }
  // Masking can leave the line shorter than column - 1; the comparison keeps the unsigned
  // subtraction from wrapping, and the caret count then falls back to 1.
  const std::size_t remaining = utf8_length(content) >= column - 1
                                    ? utf8_length(content) - (column - 1) : 0;
  carets = std::max<std::size_t>(1, std::min(carets, remaining));
  const std::string line_text = std::to_string(line);
  const std::string gutter(line_text.size() + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", line,
                     column, gutter, line_text, content, gutter, std::string(column, ' '),
                     std::string(carets, '^'), message);
}

// The name of the table whose header precedes `line`, or empty for the root.
std::string table_before(std::string_view text, std::size_t line) {
  // Goes through the lines from the top and keeps the last header seen, so the nearest one above
  // wins. `[ ntp ]` gives `ntp`; a `[[...]]` header is passed over.
  std::string name;
  for (std::size_t l = 1; l < line; ++l) {
    std::string_view content = source_line(text, l);
    while (!content.empty() && (content.front() == ' ' || content.front() == '\t')) {
      content.remove_prefix(1);
    }
    if (content.size() > 2 && content[0] == '[' && content[1] != '[') {
      const auto close = content.find(']');
      if (close != std::string_view::npos) {
        std::string_view header = content.substr(1, close - 1);
        while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
        while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
        name = header;
      }
    }
  }
  return name;
}

// The library words a repeated key as a redefinition; say it as a duplicate
// key and point at the key itself.
DecodeError reword_parse_error(std::string_view text, const toml::parse_error& e) {
  // A description that names an existing value in quotes at its end becomes a message about a
  // duplicate key, with from_reader left false because it quotes only key names. Any other
  // description keeps the library's words and is marked from_reader, so that parse_config can
  // blank its quoted text.
  std::string_view description = e.description();
  constexpr std::string_view kContext = "Error while parsing key-value pair: ";
  if (description.substr(0, kContext.size()) == kContext) description.remove_prefix(kContext.size());
  constexpr std::string_view kPrefix = "cannot redefine existing ";
  // back() is reached only when the prefix matched, so description is not empty there.
  if (description.substr(0, kPrefix.size()) != kPrefix || description.back() != '\'' ||
      description.find(" as ") != std::string_view::npos) {
    return {std::string(description), e.source(), true};
  }
  const auto open = description.find('\'');
  const std::string typed(description.substr(open + 1, description.size() - open - 2));
  std::string key = typed;
  std::string table = table_before(text, e.source().begin.line);
  // A dotted key carries part of its table's name: `b.c` under `[a]` is reported as key `c` in
  // table `a.b`.
  if (const auto dot = key.rfind('.'); dot != std::string::npos) {
    table += (table.empty() ? "" : ".") + key.substr(0, dot);
    key = key.substr(dot + 1);
  }
  toml::source_region where = e.source();
  const std::string_view content = source_line(text, where.begin.line);
  // Columns count characters, not bytes, so the text before the key is measured with utf8_length.
  // A key that is not found as typed leaves the library's region in place.
  if (const auto at = content.find(typed); at != std::string_view::npos) {
    where.begin.column = static_cast<toml::source_index>(utf8_length(content.substr(0, at)) + 1);
    where.end = where.begin;
    where.end.column = static_cast<toml::source_index>(where.begin.column + utf8_length(typed));
  }
  if (table.empty()) return {fmt::format("duplicate key `{}` in document root", key), where};
  return {fmt::format("duplicate key `{}` in table `{}`", key, table), where};
}

// A reader's message with every quoted fragment ('x', "x" or `x`) shown as
// "***": on the password's line such a fragment may be part of it.
std::string without_quoted_text(std::string_view message) {
  std::string out;
  std::size_t i = 0;
  while (i < message.size()) {
    const char c = message[i];
    const std::size_t close =
        c == '\'' || c == '"' || c == '`' ? message.find(c, i + 1) : std::string_view::npos;
    // An ordinary character, or a quote with no partner of the same kind, is copied and the scan
    // moves on by one.
    if (close == std::string_view::npos) {
      out += c;
      ++i;
      continue;
    }
    out += c;
    out += "***";
    out += c;
    i = close + 1;
  }
  return out;
}

// Reads at most kMaxConfigBytes: a configuration never needs more, and a
// device or a huge file given by mistake must not fill the memory.
Result<std::string> read_text(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::os(errno);
  std::string text;
  text.reserve(4096);
  char buf[65536];
  while (true) {
    // Allows one byte past the limit, so that a file of exactly kMaxConfigBytes is accepted and a
    // longer one is noticed. It never reaches 0, which read would answer like the end of the file,
    // because a text over the limit returns below.
    const std::size_t room = kMaxConfigBytes + 1 - text.size();
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::os(errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // buf may have held the password, so it is cleared as soon as its bytes are copied.
    explicit_bzero(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxConfigBytes) {
      explicit_bzero(text.data(), text.size());
      return Error("file is larger than 1 MiB");
    }
  }
  if (!valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

Result<Config> parse_config(std::string_view text) {
  const ConfigScan scan = scan_config_text(text);
  // This has to be settled before toml::parse runs: a stack overflow ends the process and cannot
  // be caught like a parse_error.
  if (scan.deep_key) {
    return Error(fmt::format("TOML parse error at line {}, column {}\n"
                             "dotted key or table header with more than {} parts",
                             scan.deep_key->line, scan.deep_key->column, kMaxKeyParts));
  }
  try {
    const toml::table root = toml::parse(text);
    Config config;
    if (auto e = decode_root(root, config)) {
      if (e->where) return Error(positioned(text, scan, *e->where, e->message));
      return Error(e->message);
    }
    return config;
  } catch (const toml::parse_error& e) {
    DecodeError reworded = reword_parse_error(text, e);
    // positioned masks the quoted line but leaves the message alone, so the reader's own words
    // need this step of their own.
    if (reworded.from_reader && scan.is_secret(reworded.where->begin.line)) {
      reworded.message = without_quoted_text(reworded.message);
    }
    // reword_parse_error sets where on each of its paths, so it is read without a test.
    return Error(positioned(text, scan, *reworded.where, reworded.message));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<Config> load_config(const std::string& path) {
  auto text = read_text(path);
  if (!text) return std::move(text).error().context(fmt::format("could not read {}", path));
  auto config = parse_config(*text);
  // The text holds the password; the decoded copy is the only one to keep.
  explicit_bzero(text->data(), text->size());
  if (!config) return std::move(config).error().context(fmt::format("could not parse {}", path));
  return config;
}

}  // namespace tervald

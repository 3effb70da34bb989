// The command-line engine both programs share: option tables, the walk over
// the arguments, and the help and error texts built from the tables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tervald::cli {

// One option of a command line; one table drives parsing, help and errors.
struct Option {
  template <typename Key>
    requires std::is_enum_v<Key>
  constexpr Option(Key key_, char short_name_, std::string_view long_name_,
                   std::string_view value_name_, std::string_view help_,
                   std::string_view default_text_)
      : key(static_cast<std::uint8_t>(key_)),
        short_name(short_name_),
        long_name(long_name_),
        value_name(value_name_),
        help(help_),
        default_text(default_text_) {}

  // The program's own enum value for this option.
  template <typename Key>
  Key as() const {
    return static_cast<Key>(key);
  }

  std::uint8_t key;
  char short_name;                // '\0' when there is none
  std::string_view long_name;     // without the leading "--"
  std::string_view value_name;    // empty for flags
  std::string_view help;
  std::string_view default_text;  // shown as "[default: ...]" when not empty
};

// The process ends now with `status`, after writing `out` to standard output
// and `err` to standard error (help, version, command-line errors).
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

// What a program tells the walk. Every handler returns an Exit to end the
// parse there, or nothing to go on.
struct Grammar {
  // The options valid at this point (a subcommand may change them).
  std::function<std::span<const Option>()> options;
  // The usage line that error texts repeat.
  std::function<std::string()> usage;
  // One option and its value ("" for a flag), at most once per option.
  std::function<std::optional<Exit>(const Option&, const std::string& value)> option;
  // An argument that is no option.
  std::function<std::optional<Exit>(const std::string& arg)> operand;
};

// Walks args[1..]: "--name value", "--name=value", "-n value", "-nvalue",
// "-n=value", clusters of short flags, and "--" after which every argument
// is an operand. A repeated option, an unknown one or a missing value ends
// the walk with a usage error.
std::optional<Exit> walk(const std::vector<std::string>& args, const Grammar& grammar);

// The invoked program's file name (args[0] without its directory), or
// `fallback` when there is none.
std::string program_name(const std::vector<std::string>& args, std::string_view fallback);

// "--name" or "--name <VALUE>".
std::string display_name(const Option& option);

// "Options:" and one aligned line per option with its help and default.
std::string options_text(std::span<const Option> options);

// Status 2 with "error: <problem>", the usage line and the hint to --help.
Exit usage_error(std::string_view usage, std::string_view problem);

// "invalid value '<value>' for '<option>': <reason>".
std::string invalid_value(const Option& option, std::string_view value, std::string_view reason);

// Reads an unsigned 64-bit decimal the way the number parser reports it:
// digits with an optional leading '+'. On failure, the reason text.
std::optional<std::uint64_t> parse_u64(std::string_view text, std::string* reason);

}  // namespace tervald::cli

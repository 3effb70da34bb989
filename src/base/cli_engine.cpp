/*
 * Walks a command line against an option table and builds the help and error texts from the same
 * table. walk() sorts each argument into operand, long option or cluster of short ones, fetches a
 * value where the table names one, and hands the result to the grammar's handlers. Errors are
 * returned as an Exit with status 2, and nothing is printed here. The option tables must outlive
 * the walk, which keeps pointers and views into them.
 */
#include "base/cli_engine.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

namespace tervald::cli {

std::optional<Exit> walk(const std::vector<std::string>& args, const Grammar& grammar) {
  std::vector<std::string_view> seen;
  bool operands_only = false;

  auto problem = [&](std::string_view text) { return usage_error(grammar.usage(), text); };

  // Asks for the table on every lookup, so a handler that switches the options affects the next
  // lookup.
  auto find = [&](auto matches) -> const Option* {
    for (const Option& option : grammar.options()) {
      if (matches(option)) return &option;
    }
    return nullptr;
  };

  // Repeats are recognised by long name, so "-n 1 --name 2" is refused when both spell the same
  // option.
  auto take = [&](const Option& option, const std::string& value) -> std::optional<Exit> {
    if (std::find(seen.begin(), seen.end(), option.long_name) != seen.end()) {
      return problem(
          fmt::format("the argument '{}' cannot be used multiple times", display_name(option)));
    }
    seen.push_back(option.long_name);
    return grammar.option(option, value);
  };

  // Takes the value of `option` from the next argument. A next argument that
  // looks like an option is not taken as a value.
  auto next_value = [&](const Option& option, std::size_t& i,
                        std::string_view typed) -> std::variant<std::string, Exit> {
    // A lone "-" is accepted as a value, while "-5" is refused and needs the "=" form that the tip
    // shows.
    if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      std::string text = fmt::format("a value is required for '{}' but none was supplied",
                                     display_name(option));
      if (i + 1 < args.size()) {
        text += fmt::format("\n\n  tip: to pass '{}' as a value, use '{}={}'", args[i + 1], typed,
                            args[i + 1]);
      }
      return problem(text);
    }
    // Moves the index of the main loop, so the value is not walked again as an argument.
    return args[++i];
  };

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" count as operands too.
    if (operands_only || arg.size() < 2 || arg[0] != '-') {
      if (auto done = grammar.operand(arg)) return done;
      continue;
    }
    if (arg == "--") {
      operands_only = true;
      continue;
    }
    std::optional<Exit> done;
    if (arg[1] == '-') {
      const std::string body = arg.substr(2);
      const auto eq = body.find('=');
      // Without '=' `eq` is npos, and substr then takes the whole body.
      const std::string name = body.substr(0, eq);
      const Option* option = find([&](const Option& o) { return o.long_name == name; });
      if (option == nullptr) {
        return problem(fmt::format("unexpected argument '--{}' found", name));
      }
      std::string value;
      if (!option->value_name.empty()) {
        // "--name=" passes an empty value and does not reach for the next argument.
        if (eq != std::string::npos) {
          value = body.substr(eq + 1);
        } else {
          auto v = next_value(*option, i, "--" + name);
          if (auto* failed = std::get_if<Exit>(&v)) return std::move(*failed);
          value = std::get<std::string>(std::move(v));
        }
      } else if (eq != std::string::npos) {
        return problem(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                   body.substr(eq + 1), display_name(*option)));
      }
      done = take(*option, value);
    } else {
      // A cluster of short options; one that takes a value takes the rest.
      for (std::size_t k = 1; k < arg.size() && !done; ++k) {
        const Option* option = find([&](const Option& o) { return o.short_name == arg[k]; });
        if (option == nullptr) {
          return problem(fmt::format("unexpected argument '-{}' found", arg[k]));
        }
        std::string value;
        if (!option->value_name.empty()) {
          if (k + 1 < arg.size()) {
            // Skips one '=' after the letter: "-n=5" and "-n5" both give "5", and "-n=" gives an
            // empty value.
            value = arg.substr(arg[k + 1] == '=' ? k + 2 : k + 1);
          } else {
            auto v = next_value(*option, i, fmt::format("-{}", option->short_name));
            if (auto* failed = std::get_if<Exit>(&v)) return std::move(*failed);
            value = std::get<std::string>(std::move(v));
          }
          // The rest of the cluster was the value or there was none, so no letter is left to read.
          k = arg.size();
        }
        done = take(*option, value);
      }
    }
    // An Exit from a handler ends the walk at once; later arguments are not looked at.
    if (done) return done;
  }
  return std::nullopt;
}

std::string program_name(const std::vector<std::string>& args, std::string_view fallback) {
  std::string program = args.empty() ? std::string(fallback) : args[0];
  // "/usr/bin/tool" becomes "tool"; a name without a slash stays whole.
  if (const auto slash = program.rfind('/'); slash != std::string::npos) {
    program = program.substr(slash + 1);
  }
  return program;
}

std::string display_name(const Option& option) {
  if (option.value_name.empty()) return fmt::format("--{}", option.long_name);
  return fmt::format("--{} <{}>", option.long_name, option.value_name);
}

// Two passes: the first builds the left column and finds its widest entry, the second pads every
// entry to that width. Options without a short name get four blanks, as wide as "-x, ", so the
// long names line up.
std::string options_text(std::span<const Option> options) {
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const Option& option : options) {
    std::string head =
        option.short_name != '\0' ? fmt::format("-{}, ", option.short_name) : "    ";
    head += display_name(option);
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out = "Options:\n";
  for (std::size_t i = 0; i < options.size(); ++i) {
    // The inner braces take `width` as the padding of the first column.
    out += fmt::format("  {:<{}}  {}", heads[i], width, options[i].help);
    if (!options[i].default_text.empty()) {
      out += fmt::format(" [default: {}]", options[i].default_text);
    }
    out += '\n';
  }
  return out;
}

Exit usage_error(std::string_view usage, std::string_view problem) {
  return Exit{2, "",
              fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", problem,
                          usage)};
}

std::string invalid_value(const Option& option, std::string_view value, std::string_view reason) {
  return fmt::format("invalid value '{}' for '{}': {}", value, display_name(option), reason);
}

// `reason` must not be null; it is written only on failure.
std::optional<std::uint64_t> parse_u64(std::string_view text, std::string* reason) {
  if (text.empty()) {
    *reason = "cannot parse integer from empty string";
    return std::nullopt;
  }
  std::string_view digits = text;
  // A lone "+" is kept, and so fails below as an invalid digit.
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      *reason = "invalid digit found in string";
      return std::nullopt;
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether value * 10 + d still fits. For 18446744073709551616 the
    // last digit 6 gives a limit of 1844674407370955160, one less than the value so far. The scan
    // goes on after an overflow, so a later bad character is reported instead of the size; the
    // wrapped value is never returned.
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    value = value * 10 + d;
  }
  if (overflow) {
    *reason = "number too large to fit in target type";
    return std::nullopt;
  }
  return value;
}

}  // namespace tervald::cli

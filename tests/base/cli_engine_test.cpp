/*
 * Checks how command-line arguments are matched against a table of options that can change midway.
 * A small grammar of callbacks records what the walk hands it as text, and the cases compare that
 * text, or the first line of the usage error. The first operand swaps the table, so an option's
 * validity depends on its place.
 */
#include "base/cli_engine.h"

#include <gtest/gtest.h>

#include <array>

namespace tervald::cli {
namespace {

enum class Key : std::uint8_t { Verbose, Quiet, Name, Size };

constexpr std::array kTop = {Option{Key::Verbose, 'v', "verbose", "", "More output", ""}};
// Verbose is listed again so that it stays valid after the command, which replaces the table
// instead of adding to it.
constexpr std::array kSub = {Option{Key::Verbose, 'v', "verbose", "", "More output", ""},
                             Option{Key::Quiet, 'q', "quiet", "", "Less output", ""},
                             Option{Key::Name, 'n', "name", "NAME", "A name", "x"}};

// What a walk saw, as one line per option or operand, or the usage error.
std::string walked(std::vector<std::string> args) {
  // The walk expects the program's name first, as in argv, and does not report it.
  args.insert(args.begin(), "prog");
  // The lambdas share this span by reference: once the operand callback points it at the other
  // table, the next call to options() returns that one.
  std::span<const Option> options = kTop;
  std::string seen;
  const Grammar grammar{
      .options = [&] { return options; },
      .usage = [] { return std::string("Usage: prog"); },
      .option =
          [&](const Option& o, const std::string& value) -> std::optional<Exit> {
        seen += std::string(o.long_name) + "=" + value + ";";
        // No Exit means carry on; returning one would end the walk.
        return std::nullopt;
      },
      .operand =
          [&](const std::string& arg) -> std::optional<Exit> {
        seen += "[" + arg + "];";
        options = kSub;  // the first operand is a command with more options
        return std::nullopt;
      },
  };
  // On an error, what was seen so far is discarded and only the message's first line is kept, so
  // the cases need not repeat the text after it.
  if (auto exit = walk(args, grammar)) {
    const std::size_t line_end = exit->err.find('\n');
    return exit->err.substr(0, line_end);
  }
  return seen;
}

TEST(CliEngine, WalksEveryFormAgainstTheOptionsValidAtThatPoint) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected;
  };
  // In "-qvnabc" the letters q and v take no value, so the walk goes on to n, which takes the
  // rest, "abc". As a separate value a lone "-" is accepted, but "-q" is not, and the value counts
  // as missing.
  const Case cases[] = {
      {"command switches the table", {"-v", "run", "-q", "--name", "a"},
       "verbose=;[run];quiet=;name=a;"},
      {"option of the command before it", {"-q", "run"}, "error: unexpected argument '-q' found"},
      {"cluster ending in a value", {"run", "-qvnabc"}, "[run];quiet=;verbose=;name=abc;"},
      {"short with =", {"run", "-n=b"}, "[run];name=b;"},
      {"dash alone is a value", {"run", "--name", "-"}, "[run];name=-;"},
      {"after -- all are operands", {"run", "--", "-q"}, "[run];[-q];"},
      {"repeat in another spelling", {"run", "-v", "--verbose"},
       "error: the argument '--verbose' cannot be used multiple times"},
      {"flag with a value", {"run", "--quiet=1"},
       "error: unexpected value '1' for '--quiet' found; no more were expected"},
      {"value missing", {"run", "--name", "-q"},
       "error: a value is required for '--name <NAME>' but none was supplied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walked(c.args), c.expected);
  }
}

}  // namespace
}  // namespace tervald::cli

/*
 * Checks parse_cli through the outcome it returns. A successful parse fills cli with the options;
 * otherwise cli is empty and status, out and err say what the program should print and return.
 * Usage errors give status 2 with text only in err, while help and version give status 0 with text
 * in out. Messages are mostly compared in full, so a change of wording in the parser needs the
 * same change here.
 */
#include <gtest/gtest.h>

#include "app/cli.h"

namespace tervald {
namespace {

// Puts a full path in front as the program name; the expected messages show only its last part.
CliOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/tervald-ng");
  return parse_cli(args);
}

// The fixed end of every usage error, starting with the newlines that separate it from the problem
// text.
std::string usage_tail() {
  return "\n\nUsage: tervald-ng [OPTIONS]\n\nFor more information, try '--help'.\n";
}

TEST(Cli, DefaultsWithoutOptions) {
  const CliOutcome out = parse({});
  ASSERT_TRUE(out.cli);
  EXPECT_EQ(out.cli->config, "/etc/tervald.conf");
  EXPECT_FALSE(out.cli->log_level);
  EXPECT_EQ(out.cli->simdelay, 100u);
  // The unset options and the flags are tested together, so a failure here does not tell which one
  // was set.
  EXPECT_FALSE(out.cli->sim || out.cli->record || out.cli->createtables || out.cli->nmea_only ||
               out.cli->build_info);
}

TEST(Cli, EveryOptionInEveryForm) {
  const CliOutcome out =
      parse({"-c", "rel.conf", "--log-level=debug", "--createtables", "--build-info",
             "--nmea-only", "--sim", "f.log", "--simdelay", "+7", "--record=-"});
  ASSERT_TRUE(out.cli) << out.err;
  EXPECT_EQ(out.cli->config, "rel.conf");
  EXPECT_EQ(out.cli->log_level, "debug");
  EXPECT_TRUE(out.cli->createtables && out.cli->build_info && out.cli->nmea_only);
  EXPECT_EQ(out.cli->sim, "f.log");
  EXPECT_EQ(out.cli->simdelay, 7u);
  EXPECT_EQ(out.cli->record, "-");
  // Ways of attaching a value: directly to the short option, after an equals sign that is not part
  // of the value, or as the next argument. Only the first equals sign splits, so "--config=a=b"
  // gives "a=b", and a lone "-" counts as a value.
  struct Case {
    std::vector<std::string> args;
    std::string config;
  };
  const Case joined[] = {{{"-cx.toml"}, "x.toml"}, {{"-c=x.toml"}, "x.toml"},
                         {{"--config=a=b"}, "a=b"}, {{"--config", "-"}, "-"}};
  for (const Case& c : joined) {
    SCOPED_TRACE(c.args[0]);
    const CliOutcome o = parse(c.args);
    ASSERT_TRUE(o.cli) << o.err;
    EXPECT_EQ(o.cli->config, c.config);
  }
}

TEST(Cli, ErrorTable) {
  // The problem is the text between "error: " and the usage tail.
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  // A repeated option is refused even when its short and long forms are mixed. "--simdelay=-5"
  // reaches the number parser and fails on the digit, whereas a separate "-5" is taken for an
  // option, so the value counts as missing and a tip is added. 18446744073709551616 is 2^64, one
  // more than fits.
  const Case cases[] = {
      {{"--bogus"}, "unexpected argument '--bogus' found"},
      {{"extra"}, "unexpected argument 'extra' found"},
      {{"-x"}, "unexpected argument '-x' found"},
      {{"--sim"}, "a value is required for '--sim <SIM>' but none was supplied"},
      {{"-c"}, "a value is required for '--config <CONFIG>' but none was supplied"},
      {{"--sim", "a", "--sim=b"}, "the argument '--sim <SIM>' cannot be used multiple times"},
      {{"--nmea-only", "--nmea-only"}, "the argument '--nmea-only' cannot be used multiple times"},
      {{"-c", "a", "--config", "b"},
       "the argument '--config <CONFIG>' cannot be used multiple times"},
      {{"--simdelay", "1.5"},
       "invalid value '1.5' for '--simdelay <SIMDELAY>': invalid digit found in string"},
      {{"--simdelay="},
       "invalid value '' for '--simdelay <SIMDELAY>': cannot parse integer from empty string"},
      {{"--simdelay=-5"},
       "invalid value '-5' for '--simdelay <SIMDELAY>': invalid digit found in string"},
      {{"--simdelay", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--simdelay <SIMDELAY>': number too large to "
       "fit in target type"},
      {{"--simdelay", "-5"},
       "a value is required for '--simdelay <SIMDELAY>' but none was supplied\n\n  tip: to pass "
       "'-5' as a value, use '--simdelay=-5'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const CliOutcome out = parse(c.args);
    EXPECT_FALSE(out.cli);
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "error: " + c.problem + usage_tail());
  }
}

// The largest accepted value is 2^64 - 1; the error table covers the next one up.
TEST(Cli, SimdelayBounds) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"0", 0}, {"+7", 7}, {"18446744073709551615", UINT64_MAX}};
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    const CliOutcome out = parse({"--simdelay", text});
    ASSERT_TRUE(out.cli) << out.err;
    EXPECT_EQ(out.cli->simdelay, value);
  }
}

TEST(Cli, HelpAndVersionGoToStdoutWithStatusZero) {
  const CliOutcome help = parse({"-h"});
  EXPECT_FALSE(help.cli);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(help.out.rfind("GPS tracking daemon for Marlovex\n\nUsage: tervald-ng [OPTIONS]\n\n"
                           "Options:\n", 0), 0u);
  EXPECT_NE(help.out.find("\n  -c, --config <CONFIG>  "), std::string::npos);
  // Options without a short form are indented by six spaces, which lines their names up with those
  // after "-c, ".
  EXPECT_NE(help.out.find("\n      --simdelay <SIMDELAY>  "), std::string::npos);
  EXPECT_NE(help.out.find(
                "Delay between simulated records in ms (default: 100 = 10Hz) [default: 100]\n"),
            std::string::npos);
  EXPECT_NE(help.out.find("Path to config file [default: /etc/tervald.conf]\n"),
            std::string::npos);
  // Every help text starts in one column.
  std::size_t column = std::string::npos;
  // The final entry includes its newline to tell the version option's line from the one starting
  // "Print version with".
  for (const char* text : {"Path to config", "Log level", "Create database", "Print version with",
                           "Force NMEA", "Simulate from", "Delay between", "Record raw",
                           "Print help", "Print version\n"}) {
    const std::size_t at = help.out.find(text);
    ASSERT_NE(at, std::string::npos) << text;
    // Characters between the last newline before the text and the text itself: a newline at 50 and
    // text at 80 give column 29. The first entry sets the column the others must match.
    const std::size_t col = at - help.out.rfind('\n', at) - 1;
    if (column == std::string::npos) column = col;
    EXPECT_EQ(col, column) << text;
  }
  // The version request wins over a valid flag given before it.
  const CliOutcome version = parse({"--nmea-only", "-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tervald-ng 0.7.0\n");
}

// The program name comes from the first argument with its folders removed, not from a constant.
TEST(Cli, UsageNamesTheInvokedProgram) {
  const CliOutcome out = parse_cli({"./bin/gpsd-x", "--what"});
  EXPECT_NE(out.err.find("Usage: gpsd-x [OPTIONS]"), std::string::npos);
}

}  // namespace
}  // namespace tervald

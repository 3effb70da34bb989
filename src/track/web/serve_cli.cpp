#include "track/web/serve_cli.h"

#include <fmt/format.h>

#include "base/cli_engine.h"
#include "config/config.h"
#include "track/track_cli.h"

namespace tervald::track::web {

namespace {

constexpr std::string_view kHelp =
    "Serve the live map and the flights to a browser\n"
    "\n"
    "Usage: tervald-track serve [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -c, --config <CONFIG>       Path to config file [default: /etc/tervald.conf]\n"
    "      --listen <ADDR:PORT>    Address to listen on [default: 127.0.0.1:8080]\n"
    "      --live-minutes <MIN>    Show aircraft with a fix this recent [default: 10]\n"
    "      --gap <SECONDS>         Longest pause between two fixes of one flight [default: 120]\n"
    "  -h, --help                  Print help\n"
    "\n"
    "The page has no login: an address other than a loopback one belongs\n"
    "behind a proxy that authenticates.\n";

ServeCliOutcome usage_error(std::string_view problem) {
  ServeCliOutcome out;
  out.status = 2;
  out.err = fmt::format(
      "error: {}\n\nUsage: tervald-track serve [OPTIONS]\n\nFor more information, try '--help'.\n",
      problem);
  return out;
}

bool takes_value(std::string_view name) {
  return name == "-c" || name == "--config" || name == "--listen" || name == "--live-minutes" ||
         name == "--gap";
}

}  // namespace

bool is_serve_command(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "--config") {
      ++i;
      continue;
    }
    if (a.starts_with("-")) continue;
    return a == "serve";
  }
  return false;
}

ServeCliOutcome parse_serve_cli(const std::vector<std::string>& args) {
  ServeCli cli;
  cli.config = kDefaultConfigPath;
  std::string listen = kDefaultListen;
  bool command_seen = false;
  std::vector<std::string> seen;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (!command_seen && name == "serve") {
      command_seen = true;
      continue;
    }
    if (name == "-h" || name == "--help") {
      ServeCliOutcome out;
      out.out = std::string(kHelp);
      return out;
    }
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (name.size() > 2 && name.starts_with("-c")) {
      value = name.substr(2);
      name = "-c";
    }
    if (!takes_value(name)) return usage_error(fmt::format("unexpected argument '{}' found", name));
    if (!value) {
      if (i + 1 >= args.size()) {
        return usage_error(fmt::format("a value is required for '{}' but none was supplied", name));
      }
      value = args[++i];
    }
    if (name == "-c") name = "--config";
    for (const auto& s : seen) {
      if (s == name)
        return usage_error(fmt::format("the argument '{}' cannot be used multiple times", name));
    }
    seen.push_back(name);
    std::string reason;
    if (name == "--config") {
      cli.config = *value;
    } else if (name == "--listen") {
      listen = *value;
    } else if (name == "--live-minutes") {
      const auto v = cli::parse_u64(*value, &reason);
      if (!v || *v < 1 || *v > 1440) {
        return usage_error(
            fmt::format("invalid value '{}' for '--live-minutes': expected 1 to 1440", *value));
      }
      cli.live_minutes = static_cast<std::int64_t>(*v);
    } else if (name == "--gap") {
      const auto v = cli::parse_u64(*value, &reason);
      if (!v || *v < 1 || *v > 86'400 * 365) {
        return usage_error(
            fmt::format("invalid value '{}' for '--gap': expected 1 to 31536000", *value));
      }
      cli.gap_s = static_cast<std::int64_t>(*v);
    }
  }
  Result<ListenAddress> address = parse_listen(listen);
  if (!address) {
    return usage_error(
        fmt::format("invalid value '{}' for '--listen': {}", listen, address.error().message()));
  }
  cli.listen = *address;
  ServeCliOutcome out;
  out.cli = std::move(cli);
  return out;
}

}  // namespace tervald::track::web

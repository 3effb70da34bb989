#include "daemon.h"

#include <fmt/format.h>

#include "base/log.h"
#include "build_info.h"
#include "config.h"
#include "stop_flag.h"

namespace tervald {

using log::Target;

Result<void> run_daemon(const Cli& cli) {
  auto config = load_config(cli.config);
  if (!config) {
    return std::move(config).error().context(fmt::format("failed to load config: {}", cli.config));
  }
  log::init_logging(cli.log_level ? *cli.log_level : config->log_level);
  log::info(Target::Core, "tervald-ng {} starting", build::version_text());
  log::info(Target::Core, "config loaded from {}", cli.config);
  if (auto handler = install_ctrl_c_handler(); !handler) return handler;
  return ok();
}

}  // namespace tervald

/*
 * Judges from the server's name=value lines whether it may take writes: they become a map,
 * wsrep_on decides whether the cluster checks apply, and then readiness and state must both match.
 */
#include "db/node_readiness.h"

#include <fmt/format.h>

#include <map>

namespace tervald::db {

namespace {

std::map<std::string, std::string, std::less<>> values_of(const std::vector<std::string>& lines) {
  std::map<std::string, std::string, std::less<>> values;
  for (const std::string& line : lines) {
    const std::size_t eq = line.find('=');
    // Splits at the first '=', so a value may itself contain one; a line without any is skipped.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace

bool is_cluster_node(const std::vector<std::string>& lines) {
  const auto values = values_of(lines);
  const auto on = values.find("wsrep_on");
  return on != values.end() && on->second == "ON";
}

std::string node_not_ready_reason(const std::vector<std::string>& lines) {
  if (!is_cluster_node(lines)) return {};
  const auto values = values_of(lines);
  const auto ready = values.find("wsrep_ready");
  const auto state = values.find("wsrep_local_state_comment");
  // A missing line reads as "unknown" and so counts as not ready.
  const std::string ready_text = ready == values.end() ? "unknown" : ready->second;
  const std::string state_text = state == values.end() ? "unknown" : state->second;
  if (ready_text == "ON" && state_text == "Synced") return {};
  return fmt::format("not ready: wsrep_ready is {}, state {}", ready_text, state_text);
}

}  // namespace tervald::db

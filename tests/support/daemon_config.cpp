/*
 * Builds the daemon's configuration text from the database settings and the test's options, writes
 * it in one go and restricts the file to its owner. The server lines are prepared first, because
 * they have to land inside the [database] section.
 */
#include "support/daemon_config.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace tervald::test {

std::string write_config(const std::string& path, const db::DatabaseConfig& db,
                         const ConfigOptions& o) {
  std::string servers = fmt::format("host = \"{}\"\nport = {}\n", db.host, db.port);
  if (!o.hosts.empty()) {
    servers = "hosts = [";
    for (const std::string& h : o.hosts) {
      // The list still ends in '[' only before its first entry, so "a", "b" becomes ["a", "b"].
      servers += fmt::format("{}\"{}\"", servers.back() == '[' ? "" : ", ", h);
    }
    servers += "]\n";
  }
  if (o.status_id) servers += fmt::format("status_id = {}\n", *o.status_id);
  std::ofstream out(path);
  out << fmt::format(
      "gpsdevice = \"{}\"\nPlaneID = \"{}\"\nbaud = {}\nlog_level = \"{}\"\n"
      "[database]\n{}user = \"{}\"\npassword = \"{}\"\ndatabase = \"{}\"\n"
      "[ntp]\nenable_shm = {}\nshm_unit = {}\n[dem]\npath = \"{}\"\n",
      o.gpsdevice, o.plane_id, o.baud, o.log_level, servers, db.user, db.password,
      db.database, o.enable_shm ? "true" : "false", o.shm_unit, o.dem_path);
  const std::string backlog =
      o.backlog_path.empty()
          ? (std::filesystem::path(path).parent_path() / "backlog.sqlite3").string()
          : o.backlog_path;
  out << fmt::format("[backlog]\npath = \"{}\"\nmax_mb = {}\n", backlog, o.backlog_max_mb);
  // A failed open or write leaves the stream in a failed state, so this one check covers every
  // step above.
  if (!out.flush()) throw std::runtime_error("could not write " + path);
  // As an operator should keep it: it holds the password.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
  return path;
}

}  // namespace tervald::test

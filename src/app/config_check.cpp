/*
 * Measures configured values against the widths of the columns they are written to, in characters
 * and not bytes, and looks after the password through the file's mode bits and a process flag. The
 * functions share no state, and each leaves it to its caller to act on the result.
 */
#include "app/config_check.h"

#include <sys/prctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.h"
#include "capture/fix_text.h"

namespace tervald {

Result<void> check_config(const Config& config, std::string_view status_device) {
  const std::size_t plane = utf8_length(config.PlaneID);
  if (plane == 0 || plane > kPlaneIdMaxChars) {
    return Error(fmt::format("PlaneID must have 1 to {} characters, not {}", kPlaneIdMaxChars, plane));
  }
  // The longest status text this run can write: the longest mode, every fix
  // count up to the largest.
  const std::size_t longest = utf8_length(
      status_text("NMEA", status_device, config.PlaneID, std::numeric_limits<std::uint64_t>::max()));
  if (longest > kStatusTextMaxChars) {
    // All but the device name is taken: of 280 characters with a 250-character device, 30 are
    // fixed, leaving room for 225.
    const std::size_t room = kStatusTextMaxChars - (longest - utf8_length(status_device));
    return Error(fmt::format("device name {} has {} characters, the status row has room for {}",
                             status_device, utf8_length(status_device), room));
  }
  return ok();
}

bool readable_by_everyone(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & S_IROTH) != 0;
}

Result<void> make_undumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Error::os(errno);
  return ok();
}

}  // namespace tervald

/*
 * Builds the command line and environment the tests start the daemon with, and picks apart what a
 * run leaves behind: its log text and the NTP shared-memory segment. The log helpers cut at fixed
 * columns, time at 12, level at 25 and message at 31, so they need the uncoloured layout that
 * daemon_env() asks for. The shared-memory pair derives its key from the unit and creates no
 * segment itself.
 */
#include "daemon_run.h"

#include <sstream>

#include <fmt/format.h>

namespace tervald::test {

std::vector<std::string> daemon_argv(std::vector<std::string> args) {
  args.insert(args.begin(), TERVALD_BINARY);
  return args;
}

std::map<std::string, std::string> daemon_env() { return {{"NO_COLOR", "1"}, {"TZ", "UTC"}}; }

std::vector<std::string> log_messages(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // "Mmm-dd-yyyy hh:mm:ss.mmm LEVEL message"
    if (line.size() > 31) lines.push_back(line.substr(25, 5) + " " + line.substr(31));
  }
  return lines;
}

std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // The length test comes first because compare() throws when its start lies past the end. An
    // empty prefix matches every line longer than 31 characters.
    if (line.size() > 31 && line.compare(31, prefix.size(), prefix) == 0) found.push_back(line);
  }
  return found;
}

long stamp_ms(const std::string& line) {
  if (line.size() < 24) return -1;
  const long h = std::stol(line.substr(12, 2));
  const long m = std::stol(line.substr(15, 2));
  const long s = std::stol(line.substr(18, 2));
  const long ms = std::stol(line.substr(21, 3));
  // 12:00:01.250 gives ((12 * 60 + 0) * 60 + 1) * 1000 + 250 = 43201250.
  return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

bool read_shm(int unit, ShmSample& out) {
  const int id = shmget(0x4E545030 + unit, 96, 0);
  if (id < 0) return false;
  void* mem = shmat(id, nullptr, SHM_RDONLY);
  if (mem == reinterpret_cast<void*>(-1)) return false;
  const auto* b = static_cast<const unsigned char*>(mem);
  // memcpy at explicit offsets keeps the read independent of padding in ShmSample; bytes 20 to 23
  // are skipped, as the second 64-bit time starts at 24.
  auto get = [b](auto& field, std::size_t offset) { std::memcpy(&field, b + offset, sizeof field); };
  get(out.mode, 0);
  get(out.count, 4);
  get(out.clock_sec, 8);
  get(out.clock_usec, 16);
  get(out.receive_sec, 24);
  get(out.receive_usec, 32);
  get(out.leap, 36);
  get(out.precision, 40);
  get(out.nsamples, 44);
  get(out.valid, 48);
  get(out.clock_nsec, 52);
  get(out.receive_nsec, 56);
  shmdt(mem);
  return true;
}

void remove_shm(int unit) {
  const int id = shmget(0x4E545030 + unit, 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

}  // namespace tervald::test

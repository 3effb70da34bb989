// Runs a program as a child process, as a user would from a shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tervald::test {

struct ProcessResult {
  int status = -1;     // exit status, or 128 + signal
  std::string out;     // standard output
  std::string err;     // standard error
};

// A running child whose standard output and error go to files; stdin is
// /dev/null. The destructor kills a child still running.
class Process {
 public:
  // `env` entries are added to (or replace) the current environment. With
  // `out_fd`, standard output goes there instead of to a file, and the
  // result's `out` stays empty; `err_fd` likewise for standard error.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
          const std::string& workdir = {}, int out_fd = -1, int err_fd = -1);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits up to `timeout`; nullopt when still running.
  std::optional<ProcessResult> wait(std::chrono::milliseconds timeout);
  // Standard output so far.
  std::string out_so_far() const;
  // Both streams so far, labelled, for a failure message: a child that
  // ended at once with an error on standard error shows why.
  std::string so_far() const;
  // Waits until standard output holds `text` (true) or the timeout passes.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
  std::optional<ProcessResult> result_;
};

// Runs to completion (killing it after `timeout`).
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

std::string read_file(const std::string& path);

// Reads everything from `fd` until its writers are gone.
std::string read_to_end(int fd);

}  // namespace tervald::test

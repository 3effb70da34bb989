/*
 * Runs a child process with its output in temporary files and collects the result by polling. The
 * constructor creates both files, prepares arguments and environment, then forks; wait() reaps the
 * child, reads the files back and caches the result, and the destructor kills and reaps a child
 * not yet collected before deleting the files. With files instead of pipes, a child that writes
 * much does not block on a reader, and its output can be looked at while it runs.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tervald::test {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}


namespace {

std::string temp_path(const char* tag) {
  std::string pattern = std::string("/tmp/tervald-proc-") + tag + "-XXXXXX";
  // mkstemp replaces the X's in place and creates the file, so the returned name is taken and the
  // child can later open it without O_CREAT.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return pattern;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& workdir,
                 int out_fd, int err_fd)
    : out_path_(temp_path("out")), err_path_(temp_path("err")) {
  // Everything the child needs is built here: between fork and exec a child
  // of a process with threads (a fake receiver streaming, say) may only make
  // async-signal-safe calls. An allocation there can wait for ever on a lock
  // that another thread held at the fork.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    // Entries without '=' are dropped; emplace keeps the first of duplicate names, and the loop
    // below then lets env override it.
    if (eq != std::string::npos) merged.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_entries;
  for (const auto& [k, v] : merged) env_entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into env_entries, which must not change after this point; execve needs the
  // terminating null.
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* const dir = workdir.empty() ? nullptr : workdir.c_str();
  const char* const out_path = out_path_.c_str();
  const char* const err_path = err_path_.c_str();

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The test runner may block SIGINT; the child must start with defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    const int in = open("/dev/null", O_RDONLY);
    const int out = out_fd >= 0 ? out_fd : open(out_path, O_WRONLY | O_TRUNC);
    const int err = err_fd >= 0 ? err_fd : open(err_path, O_WRONLY | O_TRUNC);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (dir != nullptr && chdir(dir) != 0) _exit(126);
    // execve does not search PATH, so argv[0] must be a path to the program; 127 reports a failed
    // start, as a shell does.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
}

Process::~Process() {
  // Once result_ is set the child is reaped and its pid may belong to another process, so it must
  // not be signalled.
  if (!result_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

void Process::signal(int sig) const { kill(pid_, sig); }

std::optional<ProcessResult> Process::wait(std::chrono::milliseconds timeout) {
  if (result_) return result_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ProcessResult result;
      // A child ended by SIGKILL (9) reports 137.
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      result.out = read_file(out_path_);
      result.err = read_file(err_path_);
      result_ = result;
      return result_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::out_so_far() const { return read_file(out_path_); }

std::string Process::so_far() const {
  return "standard output:\n" + out_so_far() + "standard error:\n" + read_file(err_path_);
}

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out_so_far().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches text written during the final sleep.
  return out_so_far().find(text) != std::string::npos;
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds timeout) {
  Process p(argv, env);
  if (auto r = p.wait(timeout)) return *r;
  p.signal(SIGKILL);
  // The killed child still has to be reaped; the result then normally holds status 137 and
  // whatever it wrote before.
  auto r = p.wait(std::chrono::seconds(5));
  return r ? *r : ProcessResult{};
}

}  // namespace tervald::test

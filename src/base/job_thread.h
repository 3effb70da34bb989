// A thread that runs one job at a time for its owner, so that two pieces of
// work can overlap without a pool: the owner hands a job over with start(),
// goes on with its own work, and meets the job again with wait().
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tervald {

class JobThread {
 public:
  // Starts the thread, named `name` (at most 15 characters) and `nice`
  // steps lower in priority than the process.
  JobThread(std::string name, int nice);
  // Waits for the running job, then ends the thread.
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Runs `job` on the thread. Waits first for the job before it.
  void start(std::function<void()> job);
  // Returns once no job is running or waiting.
  void wait();

 private:
  void run(const std::string& name, int nice);

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;  // set while a job waits or runs
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tervald

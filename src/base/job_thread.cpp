/*
 * Hands jobs to one thread through a single slot, guarded by a mutex; one condition variable
 * signals both a filled and an emptied slot.
 */
#include "base/job_thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <utility>

namespace tervald {

JobThread::JobThread(std::string name, int nice)
    : thread_([this, name = std::move(name), nice] { run(name, nice); }) {}

JobThread::~JobThread() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !job_; });
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void JobThread::start(std::function<void()> job) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !job_; });
  job_ = std::move(job);
  cv_.notify_all();
}

void JobThread::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !job_; });
}

void JobThread::run(const std::string& name, int nice) {
  pthread_setname_np(pthread_self(), name.c_str());
  // On Linux a thread id here changes the priority of that thread alone.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || job_; });
    if (!job_) return;
    lock.unlock();
    job_();
    lock.lock();
    // Cleared only after the job returns, so waiters also wait out a running job; a job that calls
    // wait() itself would deadlock.
    job_ = nullptr;
    cv_.notify_all();
  }
}

}  // namespace tervald

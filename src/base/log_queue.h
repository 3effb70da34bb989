// The finished log lines on their way from the threads that log to the one
// thread that writes them, so that a stalled standard output never holds up
// the thread that logs: a full queue drops lines and counts them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tervald::log {

class LineQueue {
 public:
  // What the writer takes at once: the lines in the order they were queued,
  // then how many were dropped after them.
  struct Batch {
    std::vector<std::string> lines;
    std::uint64_t dropped = 0;
  };

  // Holds at most `max_bytes` of text; a line is always taken when nothing
  // waits, however long it is.
  explicit LineQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Queues `line` and never waits. A line that does not fit is dropped and
  // counted, and so is every line after it until the writer takes the queue:
  // the gap then lies wholly behind the lines taken. After close(), lines are
  // dropped without a count.
  void push(std::string line);

  // For the writer: waits until lines wait or the queue is closed, then
  // moves them all into `out`. False once the queue is closed and empty.
  bool take(Batch& out);
  // For the writer: what take() handed out has been written (or given up).
  void written();

  // Waits until every queued line is written, at most `limit`. True when so.
  bool wait_written(std::chrono::milliseconds limit);
  // take() returns what is left, then false.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable queued_;   // the writer waits here
  std::condition_variable written_;  // wait_written waits here
  std::size_t max_bytes_;
  std::vector<std::string> lines_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace tervald::log

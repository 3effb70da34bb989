// Writes bytes into a FIFO from a thread of its own, as a program at the
// FIFO's other end would.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tervald::test {

class FifoFeeder {
 public:
  // Opens `path` for writing once a reader has opened it and writes `bytes`
  // (a copy). Then closes it (the reader sees the end), or, with
  // `hold_open`, keeps it open until destroyed. Gives up when the reader
  // goes away; the caller must ignore SIGPIPE.
  FifoFeeder(std::string path, std::vector<std::uint8_t> bytes, bool hold_open);
  ~FifoFeeder();
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

  // Every byte is written.
  bool done() const { return done_; }

 private:
  void feed(bool hold_open);

  std::string path_;
  std::vector<std::uint8_t> bytes_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

}  // namespace tervald::test

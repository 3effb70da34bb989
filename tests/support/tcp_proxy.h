// A TCP proxy on 127.0.0.1 between the code under test and a server, which
// can swallow the server's replies: the server does the work, the client
// never hears of it (a lost acknowledgement). Runs on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace tervald::test {

class TcpProxy {
 public:
  // Listens on an ephemeral port of 127.0.0.1 and forwards every
  // connection to `port` on 127.0.0.1. Throws std::system_error on failure.
  explicit TcpProxy(std::uint16_t target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }

  // From now on, what the server sends on the connections open now is
  // dropped; connections opened later pass everything.
  void swallow_replies_on_open_connections();
  // Bytes of server replies dropped so far.
  std::uint64_t swallowed_bytes() const { return swallowed_; }

 private:
  struct Pair {
    UniqueFd client;
    UniqueFd server;
    bool swallow = false;
  };
  void run();

  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  UniqueFd listener_;
  UniqueFd wake_;  // eventfd
  std::mutex mu_;
  std::list<Pair> pairs_;
  bool stop_ = false;
  std::atomic<std::uint64_t> swallowed_{0};
  std::thread thread_;
};

}  // namespace tervald::test

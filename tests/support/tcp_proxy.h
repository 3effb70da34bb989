// A TCP proxy on 127.0.0.1 between the code under test and a server, which
// can swallow the server's replies: the server does the work, the client
// never hears of it (a lost acknowledgement). Runs on a thread of its own.
#pragma once

#include <atomic>
#include <cstddef>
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
  // From now on, a client packet (MySQL protocol) longer than `bytes` makes
  // the proxy hang up on both sides instead of passing it, as a proxy with a
  // smaller max_allowed_packet than the server's does.
  void hang_up_on_client_packets_over(std::size_t bytes);
  // Connections hung up on so far for that.
  std::uint64_t hang_ups() const { return hang_ups_; }

  // Bytes of server replies dropped so far.
  std::uint64_t swallowed_bytes() const { return swallowed_; }

 private:
  struct Pair {
    UniqueFd client;
    UniqueFd server;
    bool swallow = false;
    // Where the client's stream is: header bytes of the next packet seen,
    // or body bytes still to come.
    unsigned char header[4] = {};
    std::size_t header_seen = 0;
    std::size_t body_left = 0;
  };
  // Follows `data` from the client of `p`; false when a packet in it is
  // longer than the limit.
  bool client_packets_fit(Pair& p, const char* data, std::size_t size);
  void run();

  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  UniqueFd listener_;
  UniqueFd wake_;  // eventfd
  std::mutex mu_;
  std::list<Pair> pairs_;
  bool stop_ = false;
  std::atomic<std::uint64_t> swallowed_{0};
  std::size_t packet_limit_ = SIZE_MAX;  // guarded by mu_
  std::atomic<std::uint64_t> hang_ups_{0};
  std::thread thread_;
};

}  // namespace tervald::test

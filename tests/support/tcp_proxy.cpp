/*
 * Relays bytes between clients and one local server on a single thread, which polls the listener,
 * an eventfd and both sockets of each connection pair. Client data passes a packet length check
 * before it is forwarded; server data is forwarded, or counted and dropped. The test's thread
 * steers this through pairs_ and packet_limit_, which mu_ guards, and the counters are atomic so
 * they can be read without it. The destructor sets stop_, wakes the poll and joins the thread.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace tervald::test {

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end the
    // test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(std::uint16_t target_port) : target_port_(target_port) {
  listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_.valid()) fail("socket");
  sockaddr_in a = loopback(0);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  if (::listen(listener_.get(), 16) != 0) fail("listen");
  socklen_t len = sizeof a;
  // The bind asked for port 0, so only now is the port the system chose known.
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
  port_ = ntohs(a.sin_port);
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!wake_.valid()) fail("eventfd");
  // Started last, because run() uses the listener and the eventfd at once, and a throw above then
  // leaves no running thread behind.
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  const std::uint64_t one = 1;
  // The poll has no timeout, so without this write an idle proxy would not notice stop_ and the
  // join would hang.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void TcpProxy::swallow_replies_on_open_connections() {
  std::lock_guard lock(mu_);
  for (Pair& p : pairs_) p.swallow = true;
}

void TcpProxy::hang_up_on_client_packets_over(std::size_t bytes) {
  std::lock_guard lock(mu_);
  packet_limit_ = bytes;
}

// A packet starts with a three-byte little-endian length and a sequence byte. The position is kept
// in the pair because one read may end inside a header or a body. Header 05 01 00 00 gives 5 + 256
// = 261 body bytes, which pass with a limit of 261 and fail with 260. An empty body leads straight
// to the next header.
bool TcpProxy::client_packets_fit(Pair& p, const char* data, std::size_t size) {
  while (size > 0) {
    if (p.body_left > 0) {
      const std::size_t n = std::min(size, p.body_left);
      p.body_left -= n;
      data += n;
      size -= n;
      continue;
    }
    p.header[p.header_seen++] = static_cast<unsigned char>(*data++);
    --size;
    if (p.header_seen < 4) continue;
    p.header_seen = 0;
    p.body_left =
        std::size_t{p.header[0]} | std::size_t{p.header[1]} << 8 | std::size_t{p.header[2]} << 16;
    if (p.body_left > packet_limit_) return false;
  }
  return true;
}

void TcpProxy::run() {
  std::vector<char> buf(65536);
  for (;;) {
    std::vector<pollfd> fds = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // Runs parallel to fds, with null for the listener and the eventfd. The pointers stay good
    // outside the lock because a std::list does not move its elements and only this thread adds or
    // removes pairs.
    std::vector<Pair*> owners = {nullptr, nullptr};
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      for (Pair& p : pairs_) {
        fds.push_back({p.client.get(), POLLIN, 0});
        owners.push_back(&p);
        fds.push_back({p.server.get(), POLLIN, 0});
        owners.push_back(&p);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
    }
    if (fds[0].revents & POLLIN) {
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const sockaddr_in target = loopback(target_port_);
      if (client.valid() && server.valid() &&
          ::connect(server.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        // Connecting happens before the lock, so a slow connect does not hold up the test's calls.
        // If it fails, both descriptors close here and the client sees a hang-up.
        std::lock_guard lock(mu_);
        pairs_.push_back(Pair{std::move(client), std::move(server), false});
      }
    }
    std::lock_guard lock(mu_);
    std::vector<Pair*> closed;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Pair* p = owners[i];
      const bool from_client = fds[i].fd == p->client.get();
      // Hang-ups and errors also set revents; the read then returns 0 or -1 and the pair is
      // closed.
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      bool ok = n > 0;
      if (ok && from_client) {
        // The check comes before forwarding, so nothing of this read reaches the server when it
        // fails, not even shorter packets ahead of the long one.
        ok = client_packets_fit(*p, buf.data(), static_cast<std::size_t>(n));
        if (!ok) ++hang_ups_;
        if (ok) ok = write_all(p->server.get(), buf.data(), static_cast<std::size_t>(n));
      } else if (ok && p->swallow) {
        swallowed_ += static_cast<std::uint64_t>(n);
      } else if (ok) {
        ok = write_all(p->client.get(), buf.data(), static_cast<std::size_t>(n));
      }
      if (!ok) closed.push_back(p);
    }
    // Removal waits until the loop is over because owners may name the same pair twice, once per
    // socket. Erasing a pair closes both its descriptors.
    pairs_.remove_if([&](const Pair& p) {
      for (const Pair* c : closed) {
        if (c == &p) return true;
      }
      return false;
    });
  }
}

}  // namespace tervald::test

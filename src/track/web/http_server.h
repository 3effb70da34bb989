// A small HTTP/1.1 server on libmicrohttpd: GET and HEAD only, a fixed pool
// of worker threads, a bounded number of connections, and time-outs, so that
// slow or many clients cannot stop it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

struct MHD_Daemon;

namespace tervald::track::web {

inline constexpr unsigned kWorkerThreads = 4;
// Connections wait in epoll, not in threads, so an idle one costs only its
// buffer (kConnectionMemoryBytes). No limit per address: behind a proxy
// every client has the proxy's.
inline constexpr unsigned kMaxConnections = 256;
inline constexpr std::size_t kConnectionMemoryBytes = 64 * 1024;
inline constexpr unsigned kConnectionTimeoutS = 10;

struct Request {
  std::string path;                          // without the query
  std::map<std::string, std::string> query;  // decoded; the first of repeated names
};

struct Response {
  unsigned status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
  std::shared_ptr<const std::string> shared_body;  // sent instead of `body` when set
  int fd = -1;  // an open file sent instead of a body; the server closes it
  std::vector<std::pair<std::string, std::string>> headers;
};

// A plain-text response, such as an error message.
inline Response text_response(unsigned status, std::string message) {
  Response r;
  r.status = status;
  r.body = std::move(message) + "\n";
  return r;
}

using Handler = std::function<Response(const Request&)>;

// An address to listen on: "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:80".
struct ListenAddress {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool loopback = false;
};

// Reads ADDR:PORT with a numeric IPv4 or bracketed IPv6 address. nullopt
// with a reason otherwise.
Result<ListenAddress> parse_listen(const std::string& text);

class HttpServer {
 public:
  // Listens on `address` and answers every request through `handler` on the
  // worker threads. Fails with the system's reason ("could not listen on
  // ...").
  static Result<std::unique_ptr<HttpServer>> start(const ListenAddress& address, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port listened on (the one the system chose for port 0).
  std::uint16_t port() const { return port_; }

 private:
  HttpServer() = default;
  Handler handler_;
  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t port_ = 0;
  friend struct HttpServerAccess;
};

}  // namespace tervald::track::web

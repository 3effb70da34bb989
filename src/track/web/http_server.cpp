/*
 * Bridges libmicrohttpd's C callbacks and a single Handler. A caller reads an address with
 * parse_listen and passes it to HttpServer::start, which launches the daemon with the server
 * object as callback argument. The daemon's worker threads then enter HttpServerAccess::answer,
 * which builds a Request, calls the handler and turns its Response into an MHD one through
 * make_response. handler_ is set before the daemon starts and is not changed here afterwards, but
 * several threads may call it at once, so it must bear concurrent calls.
 */
#include "track/web/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/cli_engine.h"

namespace tervald::track::web {

namespace {

// Each page response carries these: the page may load only its own files,
// and no other site may frame it.
constexpr const char* kSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'none'";

MHD_Result collect_argument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  // A name without a value, as in "?x", arrives with a null value and is stored as an empty
  // string. emplace leaves an existing entry alone, so "a=1&a=2" yields 1.
  auto* query = static_cast<std::map<std::string, std::string>*>(cls);
  query->emplace(key, value ? value : "");
  return MHD_YES;
}

// Picks the body source in the order fd, shared_body, body. It takes r by reference because a
// failed file send replaces r with a 500 answer, and the caller reads status, type and headers
// from r afterwards.
MHD_Response* make_response(Response& r) {
  if (r.fd >= 0) {
    const off_t size = ::lseek(r.fd, 0, SEEK_END);
    if (size >= 0) {
      // On success the descriptor belongs to the MHD response, which closes it when destroyed. The
      // close below is for the paths where no response took it over.
      MHD_Response* resp = MHD_create_response_from_fd(static_cast<uint64_t>(size), r.fd);
      if (resp != nullptr) return resp;
    }
    ::close(r.fd);
    r = text_response(500, "could not send the file");
  }
  if (r.shared_body) {
    // The cache keeps the bytes alive; the response holds a reference too.
    auto* keep = new std::shared_ptr<const std::string>(r.shared_body);
    // The heap-held shared_ptr is deleted when MHD is done with the response, so the bytes outlive
    // r and an eviction from the cache in the middle of a transfer.
    return MHD_create_response_from_buffer_with_free_callback_cls(
        (*keep)->size(), const_cast<char*>((*keep)->data()),
        [](void* cls) { delete static_cast<std::shared_ptr<const std::string>*>(cls); }, keep);
  }
  // The copy is needed because r is a local of answer and is gone before the daemon has
  // necessarily sent the body.
  return MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
}

}  // namespace

// Stands outside the unnamed namespace because HttpServer's friend declaration names this very
// type; inside it, this would be a different type without access to handler_.
struct HttpServerAccess {
  static MHD_Result answer(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, size_t* upload_size,
                           void** state) {
    auto* server = static_cast<HttpServer*>(cls);
    // The first call only announces the request: answer once the headers are in.
    if (*state == nullptr) {
      *state = server;
      return MHD_YES;
    }
    Response r;
    // HEAD takes the same path as GET, handler included; libmicrohttpd leaves the body out when it
    // sends.
    const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!head && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
      r = text_response(405, "only GET and HEAD are served");
      r.headers.emplace_back("Allow", "GET, HEAD");
    } else if (*upload_size != 0) {
      r = text_response(400, "a request body is not accepted");
    } else {
      Request request;
      request.path = url;
      MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect_argument,
                                &request.query);
      // An exception must not unwind into the C library that called this function, so it becomes a
      // 500 answer here.
      try {
        r = server->handler_(request);
      } catch (const std::exception& e) {
        r = text_response(500, fmt::format("internal error: {}", e.what()));
      }
    }
    *upload_size = 0;
    MHD_Response* resp = make_response(r);
    if (resp == nullptr) return MHD_NO;
    MHD_add_response_header(resp, "Content-Type", r.type.c_str());
    MHD_add_response_header(resp, "Content-Security-Policy", kSecurityPolicy);
    MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(resp, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(resp, "X-Frame-Options", "DENY");
    bool cache = false;
    for (const auto& [name, value] : r.headers) {
      MHD_add_response_header(resp, name.c_str(), value.c_str());
      cache = cache || name == "Cache-Control";
    }
    // Responses are not stored by browsers unless the handler set a header spelled exactly
    // "Cache-Control".
    if (!cache) MHD_add_response_header(resp, "Cache-Control", "no-store");
    const MHD_Result queued = MHD_queue_response(connection, r.status, resp);
    // Queueing took a reference of its own, so this drops just ours; the response lives on until
    // it has been sent.
    MHD_destroy_response(resp);
    return queued;
  }
};

Result<ListenAddress> parse_listen(const std::string& text) {
  ListenAddress out;
  // The last colon separates the port, since an IPv6 host has colons itself: "[::1]:8080" splits
  // into "[::1]" and "8080".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return Error("expected ADDRESS:PORT, such as 127.0.0.1:8080");
  std::string host = text.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::string reason;
  const auto port = cli::parse_u64(text.substr(colon + 1), &reason);
  // The range check comes before the cast to 16 bits, which would otherwise turn 65536 into port
  // 0.
  if (!port || *port > 65535)
    return Error(fmt::format("invalid port '{}'", text.substr(colon + 1)));
  out.port = static_cast<std::uint16_t>(*port);
  in_addr v4{};
  in6_addr v6{};
  if (!bracketed && inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    out.loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (bracketed && inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    out.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  } else {
    return Error(fmt::format(
        "'{}' is not a numeric IPv4 address or a bracketed IPv6 address such as [::1]", host));
  }
  out.host = host;
  return out;
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(const ListenAddress& address,
                                                      Handler handler) {
  std::unique_ptr<HttpServer> server(new HttpServer());
  server->handler_ = std::move(handler);
  sockaddr_storage storage{};
  // ListenAddress carries no address family, so a colon in the unbracketed host marks IPv6. The
  // host must be numeric text as parse_listen leaves it.
  const bool v6 = address.host.find(':') != std::string::npos;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(address.port);
    inet_pton(AF_INET6, address.host.c_str(), &sa->sin6_addr);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(address.port);
    inet_pton(AF_INET, address.host.c_str(), &sa->sin_addr);
  }
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  if (v6) flags |= MHD_USE_IPv6;
  server->daemon_ = MHD_start_daemon(
      flags, address.port, nullptr, nullptr, &HttpServerAccess::answer, server.get(),
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&storage), MHD_OPTION_THREAD_POOL_SIZE,
      kWorkerThreads, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT,
      kConnectionTimeoutS, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryBytes,
      MHD_OPTION_LISTEN_BACKLOG_SIZE, 64u, MHD_OPTION_END);
  const std::string shown = v6 ? fmt::format("[{}]:{}", address.host, address.port)
                               : fmt::format("{}:{}", address.host, address.port);
  if (server->daemon_ == nullptr) {
    return Error(
        fmt::format("could not listen on {} (the address is in use or not this "
                    "machine's)",
                    shown));
  }
  // With port 0 the system picks the port, so the real one has to be asked of the running daemon.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(server->daemon_, MHD_DAEMON_INFO_BIND_PORT);
  server->port_ = info != nullptr ? info->port : address.port;
  return server;
}

HttpServer::~HttpServer() {
  // Stopping waits for the daemon's threads, so no call to answer is still using handler_ when the
  // members are destroyed. After a failed start daemon_ is null and there is nothing to stop.
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

}  // namespace tervald::track::web

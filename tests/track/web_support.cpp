/*
 * Starts the built serve program as a child process and talks to it over plain loopback sockets.
 * The constructor writes a configuration, launches the program and reads the chosen port from the
 * URL it prints; requests then go to that port. Failures to start or stop are recorded as test
 * failures rather than thrown, and a failed request shows as status 0.
 */
#include "web_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <regex>

#include "support/daemon_config.h"

namespace tervald::test {

HttpReply http_request(std::uint16_t port, const std::string& target, const std::string& method) {
  HttpReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each wait for data to 30 s, so a silent server ends the read loop instead of hanging
  // the test.
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return reply;
  }
  // HTTP/1.0 without keep-alive makes the server close after its reply, and that close is what
  // ends the read loop.
  const std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return reply;
  }
  std::string raw;
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return reply;
  // The prefix "HTTP/1.1 " has nine characters, so the three status digits start at index 9.
  reply.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  // head_end is also the line end of the last header, so that line is still read before pos passes
  // it. A repeated name keeps its last value.
  while (pos < head_end) {
    const auto eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = eol + 2;
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

ServeRun::ServeRun(TrackDbFixture& fixture, const std::string& dem_dir,
                   const std::vector<std::string>& extra) {
  ConfigOptions options;
  options.dem_path = dem_dir;
  const std::string config =
      write_config(dir_.file("tervald.conf"), fixture.db().config(), options);
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  std::vector<std::string> argv = {TERVALD_TRACK_BINARY, "-c",         config, "serve",
                                   "--listen",           "127.0.0.1:0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<Process>(argv);
  // The first full line of output is the sign that the server is up. On failure port_ stays 0.
  if (!process_->wait_for_output("\n", std::chrono::seconds(30))) {
    ADD_FAILURE() << "tervald-track serve did not start: " << process_->so_far();
    return;
  }
  std::smatch m;
  const std::string out = process_->out_so_far();
  if (std::regex_search(out, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/"))) {
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  } else {
    ADD_FAILURE() << "no URL in the output of tervald-track serve: " << out;
  }
}

ProcessResult ServeRun::stop() {
  process_->signal(SIGTERM);
  auto r = process_->wait(std::chrono::seconds(30));
  if (!r) {
    ADD_FAILURE() << "tervald-track serve did not stop on SIGTERM";
    return {};
  }
  return *r;
}

ServeRun::~ServeRun() {
  if (process_) process_->signal(SIGTERM);
}

}  // namespace tervald::test

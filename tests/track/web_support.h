// Helpers for the tests of tervald-track serve: the built program serving a
// scratch database on a free port, and a plain HTTP/1.0 client.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "track_support.h"

namespace tervald::test {

struct HttpReply {
  int status = 0;                              // 0 when the request failed
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request to 127.0.0.1:`port`, read to the end.
HttpReply http_request(std::uint16_t port, const std::string& target,
                       const std::string& method = "GET");

// tervald-track serve over `fixture`'s database, with terrain from
// `dem_dir`, on a port the system chooses. Stopped by SIGTERM at the end.
class ServeRun {
 public:
  ServeRun(TrackDbFixture& fixture, const std::string& dem_dir,
           const std::vector<std::string>& extra = {});
  ~ServeRun();
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  HttpReply get(const std::string& target) const { return http_request(port_, target); }
  // Ends the server and returns what it wrote.
  ProcessResult stop();

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

}  // namespace tervald::test

// A fleet on the cluster: ten daemons, each replaying a flight of its own,
// spread over the three nodes by the order of their `hosts` lists, all on the
// shared Status row. One node is killed with -9 mid-run and started again,
// while a client hammers the Status row on another node to force
// certification conflicts. Every fix of every aircraft must end up exactly
// once on every node, every daemon must run to the end of its flight, the
// daemons on the killed node must each log their failover, and the
// conflicts must show as counted retries.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <thread>

#include "e2e/daemon_run.h"
#include "flight_sim.h"
#include "support/galera_cluster.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace tervald::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kDaemons = 10;
constexpr std::size_t kKilled = 2;   // node index killed mid-run
constexpr std::size_t kHammer = 0;   // node index the Status hammer writes to
// A daemon whose list starts with a server that never answers.
constexpr std::size_t kDeadFirst = kDaemons - 1;

std::string label(const DbServerEnv& node) { return fmt::format("127.0.0.1:{}", node.port); }

struct Aircraft {
  std::string plane_id;
  std::string flight_path;
  long fixes = 0;
  std::size_t first_node = 0;
  std::vector<std::string> hosts;
  std::unique_ptr<Process> daemon;
};

TEST(Fleet, TenAircraftOnThreeNodesSurviveANodeCrashAndConflicts) {
  GaleraCluster cluster;
  ASSERT_TRUE(cluster.ok());
  ASSERT_EQ(cluster.size(), 3u);
  TempDir dir;
  const std::string database = "fleet";
  ASSERT_TRUE(create_database_on_every_node(cluster.nodes(), database));
  db::DatabaseConfig db = cluster.node(0).config();
  db.database = database;

  std::vector<Aircraft> fleet(kDaemons);
  for (std::size_t i = 0; i < kDaemons; ++i) {
    Aircraft& a = fleet[i];
    a.plane_id = fmt::format("D-FL{:02}", i);
    sim::FlightOptions options;
    options.seed = i + 1;
    const sim::Flight flight = sim::generate_flight(options);
    // One row per epoch: every GGA shares its epoch with a NAV-PVT.
    a.fixes = static_cast<long>(flight.summary.ubx.fixes);
    a.flight_path = dir.file(a.plane_id + ".ubx");
    std::ofstream(a.flight_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(flight.stream.data()),
               static_cast<std::streamsize>(flight.stream.size()));
    a.first_node = i % cluster.size();
    if (i == kDeadFirst) a.hosts.push_back("127.0.0.1:1");
    for (std::size_t k = 0; k < cluster.size(); ++k) {
      a.hosts.push_back(label(cluster.node((a.first_node + k) % cluster.size())));
    }
    ConfigOptions config;
    config.plane_id = a.plane_id;
    // The replay is paced like the serial line: 23 KB/s, a flight of six
    // minutes in about 26 s.
    config.baud = 230400;
    config.hosts = a.hosts;
    config.backlog_path = dir.file(a.plane_id + ".backlog.sqlite3");
    const std::string conf = write_config(dir.file(a.plane_id + ".conf"), db, config);
    a.daemon = std::make_unique<Process>(
        daemon_argv({"-c", conf, "--sim", a.flight_path, "--simdelay", "40"}), daemon_env());
  }
  for (Aircraft& a : fleet) {
    ASSERT_TRUE(a.daemon->wait_for_output("connected to MariaDB", 60s)) << a.daemon->so_far();
  }

  // Conflicts: another writer of the shared Status row on one node.
  std::atomic<bool> hammering{true};
  std::thread hammer([&] {
    db::DatabaseConfig on_node = cluster.node(kHammer).config();
    on_node.database = database;
    SqlClient sql(on_node);
    while (hammering) {
      (void)sql.try_query("UPDATE Status SET status = 'hammer' WHERE id = 2");
    }
  });

  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(cluster.kill(kKilled));
  std::this_thread::sleep_for(6s);
  hammering = false;
  hammer.join();
  ASSERT_TRUE(cluster.restart(kKilled));

  std::uint64_t retries = 0;
  std::map<std::string, std::string> outputs;  // by plane, to explain a count that differs
  const std::regex retried("(\\d+) database writes retried during the run");
  for (Aircraft& a : fleet) {
    SCOPED_TRACE(a.plane_id);
    const std::optional<ProcessResult> r = a.daemon->wait(180s);
    ASSERT_TRUE(r) << "still running:\n" << a.daemon->so_far();
    outputs[a.plane_id] = r->out;
    EXPECT_EQ(r->status, 0) << r->out << r->err;
    EXPECT_EQ(lines_starting(r->out, fmt::format("tervald-ng shutting down ({} fixes recorded)",
                                                 a.fixes))
                  .size(),
              1u)
        << r->out;
    const std::vector<std::string> failovers = lines_starting(r->out, "database server ");
    if (a.first_node == kKilled) {
      ASSERT_EQ(failovers.size(), 1u) << r->out;
      EXPECT_NE(failovers[0].find(fmt::format("database server {} unavailable (",
                                              label(cluster.node(kKilled)))),
                std::string::npos)
          << failovers[0];
      EXPECT_NE(failovers[0].find(fmt::format(
                    "now using {}", label(cluster.node((kKilled + 1) % cluster.size())))),
                std::string::npos)
          << failovers[0];
    } else if (&a == &fleet[kDeadFirst]) {
      ASSERT_EQ(failovers.size(), 1u) << r->out;
      EXPECT_NE(failovers[0].find("database server 127.0.0.1:1 unavailable ("), std::string::npos);
    } else {
      EXPECT_TRUE(failovers.empty()) << r->out;
    }
    EXPECT_EQ(r->out.find("stay in the backlog"), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find(db.password), std::string::npos);
    std::smatch m;
    if (std::regex_search(r->out, m, retried)) retries += std::stoull(m[1]);
    // Rows a node skipped without storing them, found and sent again.
    for (const std::string& line : log_messages(r->out)) {
      if (line.find("skipped were not stored") != std::string::npos ||
          line.find("for a duplicate id") != std::string::npos) {
        std::cout << a.plane_id << ": " << line << "\n";
      }
    }
  }
  EXPECT_GT(retries, 0u) << "no conflict was retried";

  // Every fix of every aircraft exactly once, on every node.
  for (std::size_t n = 0; n < cluster.size(); ++n) {
    SCOPED_TRACE(fmt::format("node {}", n + 1));
    db::DatabaseConfig on_node = cluster.node(n).config();
    on_node.database = database;
    SqlClient sql(on_node);
    SqlRows expected;
    for (const Aircraft& a : fleet) {
      const std::string count = std::to_string(a.fixes);
      expected.push_back({a.plane_id, count, count});
    }
    const SqlRows stored = sql.query(
        "SELECT rxname, COUNT(*), COUNT(DISTINCT fix_key) FROM TrackHistory "
        "GROUP BY rxname ORDER BY rxname");
    EXPECT_EQ(stored, expected);
    for (const SqlRow& row : stored) {
      const auto a = std::find_if(fleet.begin(), fleet.end(),
                                  [&](const Aircraft& x) { return x.plane_id == row[0]; });
      if (a != fleet.end() && row[1] != std::to_string(a->fixes)) {
        ADD_FAILURE() << *row[0] << " has " << *row[1] << " rows; its daemon said:\n"
                      << outputs[*row[0]];
      }
    }
  }
  SqlClient(cluster.node(0).config()).query("DROP DATABASE fleet");
}

}  // namespace
}  // namespace tervald::test

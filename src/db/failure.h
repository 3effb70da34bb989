// What a failed database call means for the writer: the one place that maps
// a MariaDB error number to what to do next.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tervald::db {

// Rows an insert skipped for another reason than a fix key already stored
// (a CHECK constraint a person added, say): not stored, before or now. How
// many, and the server's text for the first.
struct Refusal {
  std::uint64_t rows = 0;
  std::string reason;

  // Counts `later` in; the first reason stays.
  void add(Refusal later) {
    if (later.rows == 0) return;
    if (rows == 0) reason = std::move(later.reason);
    rows += later.rows;
  }
};

enum class FailureKind : std::uint8_t {
  // The server refused this statement for now (a deadlock or a cluster
  // certification conflict, a lock wait that timed out, a cluster node that
  // is not ready or lost its quorum during the commit): send the same batch
  // again after a short pause. A node that is not ready makes the pool go
  // on with the next server.
  RetrySameBatch,
  // The server is gone, unreachable or not answering: drop the connection
  // and open a new one, to the next server of the list first. A connection
  // lost during a commit leaves its outcome unknown; the batch is sent again,
  // and the fix keys keep it from being stored twice.
  ConnectionLost,
  // The configuration or the schema is wrong (refused credentials, unknown
  // database, missing table or column): a person has to act.
  Fatal,
  // The server refused a row, not the statement (a trigger's SIGNAL, a
  // value its column cannot take): the other rows of the batch may be
  // stored, and the rows that fail on their own are set aside.
  RowRefused,
  // The database user lacks a privilege the statement needs (never granted,
  // or revoked during the run): a person has to grant it. No outage: the
  // fixes wait in the backlog and are tried again now and then.
  Denied,
};

// Classifies a client or server error number (0: a failure without one, such
// as a closed handle, counts as ConnectionLost).
FailureKind classify_failure(unsigned error_code);

}  // namespace tervald::db

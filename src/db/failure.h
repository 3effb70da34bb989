// What a failed database call means for the writer: the one place that maps
// a MariaDB error number to what to do next.
#pragma once

#include <cstdint>

namespace tervald::db {

enum class FailureKind : std::uint8_t {
  // The server refused this statement for now (a deadlock, a lock wait that
  // timed out): send the same batch again on the same connection.
  RetrySameBatch,
  // The server is gone, unreachable or not answering: drop the connection
  // and open a new one later. Nothing about the configuration is wrong.
  ConnectionLost,
  // The configuration or the schema is wrong (refused credentials, unknown
  // database, missing table or column): a person has to act.
  Fatal,
};

// Classifies a client or server error number (0: a failure without one, such
// as a closed handle, counts as ConnectionLost).
FailureKind classify_failure(unsigned error_code);

}  // namespace tervald::db

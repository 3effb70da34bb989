// The MariaDB client as both programs set it up: the handle owners, the
// connect with this system's options, and the client's error text.
#pragma once

#include <mysql.h>

#include <memory>

#include "base/error.h"
#include "db/call_abandon.h"
#include "db/db_address.h"
#include "db/timestamp.h"

namespace tervald::db {

struct MysqlCloser {
  void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// How long the client waits for a connect, and for each read and write.
struct ClientTimeouts {
  unsigned connect_s = 0;
  unsigned read_s = 0;
  unsigned write_s = 0;
};

// Connects to `address` over TCP (even for "localhost"), in utf8mb4, with
// `timeouts`, never reconnecting by itself, and counting found rather than
// changed rows. On failure the client's text and code; the code is also
// stored in *error_code when given. With `abandon`, the attempt ends early
// once it is abandoned.
Result<MysqlHandle> open_client(const DbAddress& address, const ClientTimeouts& timeouts,
                                unsigned* error_code = nullptr,
                                const CallAbandon* abandon = nullptr);

// "<client text> (MariaDB error N)" for the last call on `mysql` or `stmt`.
Error client_error(MYSQL* mysql);
Error client_error(MYSQL_STMT* stmt);

// A DATETIME value with its microseconds, for binding, and back.
MYSQL_TIME to_mysql_time(const DateTime& t);
DateTime from_mysql_time(const MYSQL_TIME& t);

}  // namespace tervald::db

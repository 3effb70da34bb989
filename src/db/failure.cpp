#include "db/failure.h"

#include <errmsg.h>
#include <mysqld_error.h>

namespace tervald::db {

FailureKind classify_failure(unsigned error_code) {
  switch (error_code) {
    case ER_LOCK_DEADLOCK:
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_QUERY_INTERRUPTED:
    case ER_UNKNOWN_COM_ERROR:    // Galera: node not ready for clients
    case ER_ERROR_DURING_COMMIT:  // Galera: quorum lost during the commit
      return FailureKind::RetrySameBatch;
    case ER_SIGNAL_EXCEPTION:
    case ER_SIGNAL_NOT_FOUND:
    case ER_BAD_NULL_ERROR:
    case ER_WARN_NULL_TO_NOTNULL:
    case ER_WARN_DATA_OUT_OF_RANGE:
    case ER_TRUNCATED_WRONG_VALUE:
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:
    case ER_INVALID_CHARACTER_STRING:
    case ER_DIVISION_BY_ZERO:
    case ER_DATA_TOO_LONG:
    case ER_WRONG_VALUE_FOR_TYPE:
    case ER_CANT_CREATE_GEOMETRY_OBJECT:
    case ER_NO_REFERENCED_ROW_2:
      return FailureKind::RowRefused;
    case ER_TABLEACCESS_DENIED_ERROR:
    case ER_COLUMNACCESS_DENIED_ERROR:
      return FailureKind::Denied;
    case ER_ACCESS_DENIED_ERROR:
    case ER_DBACCESS_DENIED_ERROR:
    case ER_BAD_DB_ERROR:
    case ER_NO_SUCH_TABLE:
    case ER_BAD_FIELD_ERROR:
    case ER_PARSE_ERROR:
      return FailureKind::Fatal;
    default:
      // Connection errors (refused, unknown host, time-out, lost, gone,
      // shutdown, killed, too many connections) and anything unforeseen:
      // reconnecting and trying again costs nothing and loses nothing.
      return FailureKind::ConnectionLost;
  }
}

}  // namespace tervald::db

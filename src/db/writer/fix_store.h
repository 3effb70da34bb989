// FixStore: what the writer asks of the database, and nothing more. The
// writer's own seam: TrackDbStore puts a TrackDb behind it; tests of the
// writer's logic put a store of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/failure.h"
#include "gps/gps_fix.h"

namespace tervald::db {

class FixStore {
 public:
  virtual ~FixStore() = default;

  // Stores `fixes` in order, skipping those whose fix_key is stored already
  // (a resend is safe); returns the rows inserted. On failure, rows of an
  // earlier statement of the call may be stored already.
  virtual Result<std::uint64_t> insert(std::span<const gps::GpsFix> fixes) = 0;
  // Which of `keys` are stored, in no order: what a skipped row really was.
  virtual Result<std::vector<std::uint64_t>> stored_keys(std::span<const std::uint64_t> keys) = 0;
  // Rows the last insert skipped for another reason than a stored key, once.
  virtual Refusal take_refusal() = 0;
  // Writes the daemon's Status row.
  virtual Result<void> write_status(std::string_view text, std::string_view plane_id) = 0;
  // What the last failed call means.
  virtual FailureKind last_failure() const = 0;
  // How many servers the store may fail over to, itself included.
  virtual std::size_t server_count() const = 0;
  // Closes the connections; later calls fail.
  virtual void close() = 0;
};

// Opens a store ready for writes (connected, tables there, writes allowed),
// or fails; `kind` then says what the failure means.
using FixStoreOpener = std::function<Result<std::unique_ptr<FixStore>>(FailureKind& kind)>;

}  // namespace tervald::db

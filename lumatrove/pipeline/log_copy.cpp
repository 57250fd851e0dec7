#include "lumatrove/pipeline/log_copy.h"

#include "lumatrove/db/connection.h"
#include "lumatrove/pipeline/locked_db.h"
#include "lumatrove/util/json.h"

namespace lumatrove::pipeline {

namespace {

std::int64_t count_of(const Row& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

LogCopy copy_log(db::Connection& copier) {
  const std::optional<Row> row = copier.query_one("PRAGMA wal_checkpoint(PASSIVE)");
  if (!row) return {};
  // -1 frames: the catalog is not in write-ahead-log mode.
  return LogCopy{count_of(*row, "log"), count_of(*row, "checkpointed"),
                 count_of(*row, "busy") != 0};
}

LogCopy copy_log_to_end(LockedDb& db, db::Connection& copier) {
  return db.with([&](db::Connection&) {
    // The re-entrant lock lets this commit run inside with(); a checkpoint copies only committed
    // frames, so it must come before the copy.
    db.commit_now();
    return copy_log(copier);
  });
}

}  // namespace lumatrove::pipeline

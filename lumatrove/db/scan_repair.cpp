// Closing scans whose process died: counters from the file rows, then the "interrupted" status.
#include "lumatrove/db/scan_repair.h"

#include <vector>

#include "lumatrove/db/pipeline_queries.h"

namespace lumatrove::db {

std::int64_t reconcile_interrupted_scans(Connection& conn) {
  std::vector<std::int64_t> ids;
  for (const Row& row :
       conn.query("SELECT id FROM scans WHERE status IN ('running', 'paused') ORDER BY id")) {
    ids.push_back(row["id"].get<std::int64_t>());
  }
  for (const std::int64_t id : ids) {
    try {
      const Row counts = query_scan_counts(conn, id);
      const auto count = [&counts](const char* key) {
        const auto it = counts.find(key);
        return it != counts.end() && it->is_number_integer() ? it->get<std::int64_t>()
                                                             : std::int64_t{0};
      };
      ScanStatsUpdate stats;
      stats.files_discovered = count("discovered");
      stats.files_classified = count("classified");
      stats.files_hashed = count("hashed");
      stats.files_extracted = count("extracted");
      stats.files_errored = count("errored");
      stats.files_unchanged = count("unchanged");
      update_scan_stats(conn, id, stats);
    } catch (const std::exception&) {
      // The status matters more than the counters; repair it even without them.
      conn.rollback();
    }
    update_scan_status(conn, id, "interrupted", std::string(INTERRUPTED_SCAN_SUMMARY));
  }
  return static_cast<std::int64_t>(ids.size());
}

}  // namespace lumatrove::db

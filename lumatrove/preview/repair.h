// Orientation repair of cached previews, the shared preview_state upsert, and the pass that
// corrects stored display dimensions of turned TIFF files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"

namespace lumatrove::preview {

namespace fs = std::filesystem;

// What one decide-and-repair pass established.
enum class RepairOutcome {
  already_current,
  stamped_current,
  regenerated,
  offline,
  unreadable,
  failed,
  unsupported,
};
std::string_view to_string(RepairOutcome outcome);

struct RepairResult {
  RepairOutcome outcome = RepairOutcome::unsupported;
  bool thumbnail_changed = false;
  std::string error_message{};
};

// The columns of one terminal preview_state write besides the file and its state.
struct StateFields {
  std::optional<std::int64_t> job_id{};  // absent for stamps that belong to no job
  std::optional<std::string> engine{};
  std::optional<long long> engine_version{};
  std::optional<std::string> output_type{};
  std::optional<std::string> error_category{};
  std::optional<std::string> error_message{};
  bool bump_retry = false;
};

// True when something exists at `path` (an empty path names nothing). Never throws.
bool source_file_exists(const fs::path& path) noexcept;

// Replaces the file's preview_state row: attempted_at now, completed_at now only for "available",
// the retry count kept (plus one with bump_retry), prior_state cleared. A "failed" or "offline"
// record keeps the engine and version of an earlier versioned row. Does not commit; throws
// SqliteError.
void record_preview_state(db::Connection& conn, std::int64_t file_id, std::string_view state,
                          const StateFields& fields = {});

// The stored facts of one file the repair decides on.
struct RepairSubject {
  std::int64_t file_id = 0;
  std::string path;
  std::optional<std::string> mime_type{};
  Json exif_orientation = nullptr;  // as stored; null when absent
  Json photo_width = nullptr;
  Json photo_height = nullptr;
};

// Decides whether the file's cached preview is sideways and repairs it: stamps it current,
// regenerates it upright with the raster engine, or reports why neither happened. Writes
// preview_state and file_metadata columns (the "offline" and "failed" records only with
// `record_negative_states`) but does not commit. The source is only read. Throws SqliteError.
RepairResult repair_one(db::Connection& conn, const RepairSubject& subject,
                        const fs::path& preview_dir,
                        std::optional<std::int64_t> job_id = std::nullopt,
                        bool record_negative_states = true);

struct DimensionCounts {
  std::int64_t checked = 0;
  std::int64_t corrected = 0;
  std::int64_t unreadable = 0;
  std::int64_t offline = 0;
};

// Rewrites the stored photo_width/photo_height of TIFF files recorded with orientation 5 to 8
// whose pair differs from the size the header displays at (on one drive when given). A second run
// writes nothing. Does not commit; throws SqliteError.
DimensionCounts reconcile_normalized_dims(db::Connection& conn,
                                          std::optional<std::int64_t> repository_id = std::nullopt);

}  // namespace lumatrove::preview

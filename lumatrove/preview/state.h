// A file's preview state, derived on reading from the registry, its preview, its last recorded
// attempt and its drive's connected flag; plus the error categories the engines report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"

namespace lumatrove::preview {

enum class PreviewState {
  never_attempted,
  queued,
  generating,
  available,
  failed,
  unsupported,
  original_offline,
  outdated,
};
inline constexpr std::array<PreviewState, 8> kPreviewStates = {
    PreviewState::never_attempted,  PreviewState::queued,  PreviewState::generating,
    PreviewState::available,        PreviewState::failed,  PreviewState::unsupported,
    PreviewState::original_offline, PreviewState::outdated};
std::string_view to_string(PreviewState state);

// Values the `state` column of preview_state may hold.
inline constexpr std::array<const char*, 5> kRecordedStates = {"failed", "queued", "offline",
                                                               "available", "generating"};

// Failure categories an engine reports, as stored; ErrorCategory names the same words.
inline constexpr const char* kCategoryDecode = "decode";
inline constexpr const char* kCategoryIo = "io";
inline constexpr const char* kCategoryWrite = "write";
inline constexpr const char* kCategoryValidate = "validate";
inline constexpr const char* kCategoryUnknown = "unknown";

enum class ErrorCategory { decode, io, write, validate, unknown };
std::string_view to_string(ErrorCategory category);
// The category named `text` (trimmed, lower-cased), or nothing.
std::optional<ErrorCategory> error_category_from(std::string_view text);

// One file's derived preview picture.
struct PreviewRecord {
  std::int64_t file_id = 0;
  PreviewState state = PreviewState::never_attempted;
  bool supported = false;
  std::optional<std::string> format_key{};
  std::optional<std::string> engine{};        // recorded, else the format's engine
  std::optional<long long> engine_version{};  // as recorded
  std::optional<std::string> recorded_state{};
  std::optional<std::string> error_category{};
  std::optional<std::string> error_message{};
  std::int64_t retry_count = 0;
  std::optional<std::string> attempted_at{};
  bool has_preview = false;
  bool original_online = false;  // the drive's connected flag, never a file-system look
};

// The one derived state of a file; pure. `recorded_engine_version` null means absent.
PreviewState derive_state(std::optional<std::string_view> mime_type,
                          std::optional<std::string_view> path, bool has_preview,
                          std::optional<std::string_view> recorded_state = std::nullopt,
                          const Json& recorded_engine_version = nullptr,
                          bool repository_connected = true);

// The record of one joined row ("file_id", "path", "mime_type", "thumbnail_path", "ps_*",
// "is_connected"); missing members and nulls read as defaults. Never throws.
PreviewRecord record_from_row(const Row& row);

// SELECT list and FROM clause of the joined row: files f, file_metadata m, preview_state ps,
// drives d.
extern const std::string_view kPreviewRowColumns;
extern const std::string_view kPreviewRowFrom;

// The record of one file, or nothing when no file has that id. One read; throws SqliteError.
std::optional<PreviewRecord> record_for_file(db::Connection& conn, std::int64_t file_id);

// Every state (in PreviewState order) to its count over files whose status is "extracted",
// "skipped" or "unsupported", on one drive when given. Throws SqliteError.
std::vector<std::pair<PreviewState, std::int64_t>> state_counts(
    db::Connection& conn, std::optional<std::int64_t> repository_id = std::nullopt);

// The engine and engine version a terminal preview_state write should store. A failed or offline
// record keeps the engine and version of the file's earlier row when that row has a version: a
// failed rebuild of an outdated preview must still read as outdated, not as current.
struct EngineFields {
  std::optional<std::string> engine;
  std::optional<long long> engine_version;
};
EngineFields engine_fields_to_record(std::string_view state, const EngineFields& given,
                                     const std::optional<EngineFields>& earlier);
// As above, reading the earlier row of `file_id` from preview_state. Throws SqliteError.
EngineFields engine_fields_to_record(db::Connection& conn, std::int64_t file_id,
                                     std::string_view state, const EngineFields& given);

}  // namespace lumatrove::preview

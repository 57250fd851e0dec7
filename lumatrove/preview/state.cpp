/*
 * Works out a file's preview state each time it is asked for, from one joined database row,
 * instead of relying on the stored state alone. The registry supplies the format's capability, and
 * the evidence is then ranked: format support, an existing preview, the recorded attempt, and last
 * the drive flag. Single lookups and counts share one column list and one row reader, so both give
 * a file the same state. The engine-field functions serve the writing side: they choose which
 * engine and version a new record should carry, but leave the write to the caller.
 */
#include "lumatrove/preview/state.h"

#include <string>

#include "lumatrove/preview/registry.h"
#include "lumatrove/util/text.h"

namespace lumatrove::preview {
namespace {

std::optional<std::string> text_member(const Row& row, const char* name) {
  const auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The static null lets a missing column be returned by reference too. A found member is a
// reference into `row`, so the row must outlive it.
const Json& member(const Row& row, const char* name) {
  static const Json null_value = nullptr;
  const auto it = row.find(name);
  return it == row.end() ? null_value : *it;
}

bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return false;
}

// " Failed " becomes "failed", and a blank text counts as no record at all.
std::optional<std::string> normalized_state(std::optional<std::string_view> recorded) {
  if (!recorded) return std::nullopt;
  std::string state = util::to_lower(util::trim(*recorded));
  if (state.empty()) return std::nullopt;
  return state;
}

// The order of the tests is the precedence, so moving one changes the states that files report.
PreviewState state_from(const PreviewCapability* cap, bool has_preview,
                        std::optional<std::string_view> recorded_state,
                        const Json& recorded_engine_version, bool repository_connected) {
  if (!cap) return PreviewState::unsupported;
  const auto recorded = normalized_state(recorded_state);
  // An existing preview outranks the recorded attempt: a file whose rebuild failed still reads as
  // available or outdated, not as failed.
  if (has_preview) {
    return is_outdated_version_for(cap, recorded_engine_version) ? PreviewState::outdated
                                                                 : PreviewState::available;
  }
  if (recorded == "generating") return PreviewState::generating;
  if (recorded == "queued") return PreviewState::queued;
  if (recorded == "failed") return PreviewState::failed;
  // A recorded "offline", or "available" without a preview, gets this far. The live drive flag
  // decides then, so an "offline" file reads as never attempted once its drive is connected again.
  if (!repository_connected) return PreviewState::original_offline;
  return PreviewState::never_attempted;
}

}  // namespace

std::string_view to_string(PreviewState state) {
  switch (state) {
    case PreviewState::never_attempted:
      return "never_attempted";
    case PreviewState::queued:
      return "queued";
    case PreviewState::generating:
      return "generating";
    case PreviewState::available:
      return "available";
    case PreviewState::failed:
      return "failed";
    case PreviewState::unsupported:
      return "unsupported";
    case PreviewState::original_offline:
      return "original_offline";
    case PreviewState::outdated:
      return "outdated";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets
  // compilers warn about an unhandled new state.
  return "never_attempted";
}

std::string_view to_string(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::decode:
      return kCategoryDecode;
    case ErrorCategory::io:
      return kCategoryIo;
    case ErrorCategory::write:
      return kCategoryWrite;
    case ErrorCategory::validate:
      return kCategoryValidate;
    case ErrorCategory::unknown:
      return kCategoryUnknown;
  }
  return "unknown";
}

std::optional<ErrorCategory> error_category_from(std::string_view text) {
  const std::string name = util::to_lower(util::trim(text));
  // Comparing with to_string keeps the spelling in one place, but a new category must be added to
  // this list or its name will not be recognised.
  for (const auto c : {ErrorCategory::decode, ErrorCategory::io, ErrorCategory::write,
                       ErrorCategory::validate, ErrorCategory::unknown}) {
    if (name == to_string(c)) return c;
  }
  return std::nullopt;
}

PreviewState derive_state(std::optional<std::string_view> mime_type,
                          std::optional<std::string_view> path, bool has_preview,
                          std::optional<std::string_view> recorded_state,
                          const Json& recorded_engine_version, bool repository_connected) {
  return state_from(capability_for(mime_type, path), has_preview, recorded_state,
                    recorded_engine_version, repository_connected);
}

PreviewRecord record_from_row(const Row& row) {
  PreviewRecord rec;
  const Json& id = member(row, "file_id");
  if (id.is_number_integer()) rec.file_id = id.get<std::int64_t>();
  const auto mime = text_member(row, "mime_type");
  const auto path = text_member(row, "path");
  const auto thumb = text_member(row, "thumbnail_path");
  // Only the stored path text is tested; the file itself is not looked for.
  rec.has_preview = thumb && !thumb->empty();
  rec.original_online = truthy(member(row, "is_connected"));
  rec.recorded_state = text_member(row, "ps_state");
  const Json& version = member(row, "ps_engine_version");
  rec.engine_version = read_recorded_version(version);

  const PreviewCapability* cap = capability_for(mime, path);
  // This is a view into rec.recorded_state, so that member must stay unchanged until state_from
  // has run.
  std::optional<std::string_view> recorded;
  if (rec.recorded_state) recorded = *rec.recorded_state;
  rec.state = state_from(cap, rec.has_preview, recorded, version, rec.original_online);
  rec.supported = cap != nullptr;
  if (cap) rec.format_key = cap->format_key;
  rec.engine = text_member(row, "ps_engine");
  if (!rec.engine && cap) rec.engine = cap->engine;
  rec.error_category = text_member(row, "ps_error_category");
  rec.error_message = text_member(row, "ps_error_message");
  rec.retry_count = read_recorded_version(member(row, "ps_retry_count")).value_or(0);
  rec.attempted_at = text_member(row, "ps_attempted_at");
  return rec;
}

// The aliases are the names record_from_row looks up. A renamed alias raises no error there: the
// member just reads as missing. COALESCE makes a file without a drive row count as disconnected.
const std::string_view kPreviewRowColumns =
    "f.id AS file_id, f.path AS path, f.mime_type AS mime_type, "
    "m.thumbnail_path AS thumbnail_path, ps.state AS ps_state, ps.engine AS ps_engine, "
    "ps.engine_version AS ps_engine_version, ps.error_category AS ps_error_category, "
    "ps.error_message AS ps_error_message, ps.retry_count AS ps_retry_count, "
    "ps.attempted_at AS ps_attempted_at, COALESCE(d.is_connected, 0) AS is_connected";

// LEFT JOINs keep files that have no metadata, attempt or drive row; inner joins would drop
// never-attempted files from lookups and counts.
const std::string_view kPreviewRowFrom =
    "FROM files f LEFT JOIN file_metadata m ON m.file_id = f.id "
    "LEFT JOIN preview_state ps ON ps.file_id = f.id LEFT JOIN drives d ON d.id = f.drive_id";

std::optional<PreviewRecord> record_for_file(db::Connection& conn, std::int64_t file_id) {
  const std::string sql = "SELECT " + std::string(kPreviewRowColumns) + " " +
                          std::string(kPreviewRowFrom) + " WHERE f.id = ?";
  const auto row = conn.query_one(sql, {file_id});
  if (!row) return std::nullopt;
  return record_from_row(*row);
}

std::vector<std::pair<PreviewState, std::int64_t>> state_counts(
    db::Connection& conn, std::optional<std::int64_t> repository_id) {
  std::vector<std::pair<PreviewState, std::int64_t>> counts;
  // Seeding gives states without files a count of 0 and puts each state at the index equal to its
  // enum value. The increment below relies on that: outdated has the value 7 and adds to
  // counts[7].
  for (const auto s : kPreviewStates) counts.emplace_back(s, 0);
  std::string sql = "SELECT " + std::string(kPreviewRowColumns) + " " +
                    std::string(kPreviewRowFrom) +
                    " WHERE f.status IN ('extracted', 'skipped', 'unsupported')";
  db::Params params;
  if (repository_id) {
    sql += " AND f.drive_id = ?";
    params.emplace_back(*repository_id);
  }
  conn.for_each(sql, params, [&](const Row& row) {
    const PreviewState s = record_from_row(row).state;
    counts[static_cast<std::size_t>(s)].second += 1;
  });
  return counts;
}

EngineFields engine_fields_to_record(std::string_view state, const EngineFields& given,
                                     const std::optional<EngineFields>& earlier) {
  const std::string s = util::to_lower(util::trim(state));
  // With an earlier row at version 2 and a given version 3, "failed" returns the earlier fields
  // with 2, while "available" returns the given ones with 3. An earlier row without a version is
  // ignored.
  const bool negative = s == "failed" || s == "offline";
  if (negative && earlier && earlier->engine_version) return *earlier;
  return given;
}

EngineFields engine_fields_to_record(db::Connection& conn, std::int64_t file_id,
                                     std::string_view state, const EngineFields& given) {
  // Call this before the new record is written, since afterwards the row read here would no longer
  // be the earlier one. No row leaves `earlier` empty, and the given fields are used.
  std::optional<EngineFields> earlier;
  if (const auto row = conn.query_one(
          "SELECT engine, engine_version FROM preview_state WHERE file_id = ?", {file_id})) {
    EngineFields fields;
    fields.engine = text_member(*row, "engine");
    fields.engine_version = read_recorded_version(member(*row, "engine_version"));
    earlier = fields;
  }
  return engine_fields_to_record(state, given, earlier);
}

}  // namespace lumatrove::preview

/*
 * Decides per file whether a cached preview still shows the image turned, and brings the preview,
 * its state row and the stored metadata into line. repair_one works from cheap evidence to costly:
 * format lookup, the recorded orientation, whether the source exists, its header, and last a fresh
 * render. Every state row goes through record_preview_state, with stamp_current as the shortcut
 * for the "available" case. reconcile_normalized_dims is a separate batch pass that touches
 * dimensions only, sharing the header reading and add_dimension_correction with the repair.
 * Nothing here commits, so the caller owns the transaction around these writes.
 */
#include "lumatrove/preview/repair.h"

#include <system_error>
#include <utility>

#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/imaging/imaging_libraries.h"
#include "lumatrove/preview/engine.h"
#include "lumatrove/preview/engines.h"
#include "lumatrove/preview/raster_engine.h"
#include "lumatrove/preview/registry.h"
#include "lumatrove/preview/state.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"

namespace lumatrove::preview {
namespace {

// A stored value read as a whole number: an integer, an integral real or text holding one.
std::optional<long long> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The round trip through an integer keeps only integral reals: 4032.0 gives 4032, while 4032.5
    // comes back as 4032, differs, and yields nothing.
    if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string text = util::trim(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    std::size_t used = 0;
    try {
      const long long n = std::stoll(text, &used);
      // stoll stops at the first character that doesn't fit, so the whole text must have been
      // used: "12px" parses as 12 with 2 of 4 characters used and is turned down.
      if (used == text.size()) return n;
    } catch (const std::exception&) {
      // Stored text out of range or not a number: counted as not recorded.
      util::log_swallowed_failure(logging::named_logger("lumatrove.preview.repair"),
                                  "stored whole number", text, {}, logging::Level::DEBUG);
    }
  }
  return std::nullopt;
}

// Null and blank text count as absent; any other value counts as recorded, the number 0 included.
bool recorded(const Json& value) {
  if (value.is_null()) return false;
  return !(value.is_string() && util::trim(value.get<std::string>()).empty());
}

// The metadata columns that bring the stored size to `display`, when both sides are present and
// they differ; rows without a stored size never get one.
void add_dimension_correction(Json& columns, const std::optional<imaging::Size>& display,
                              const Json& photo_width, const Json& photo_height) {
  if (!display || photo_width.is_null() || photo_height.is_null()) return;
  const auto width = whole_number(photo_width);
  const auto height = whole_number(photo_height);
  // An unreadable stored value is an empty optional and equals no number, so it gets replaced.
  // Width and height are written as a pair: stored 4032x3024 against a display size of 3024x4032
  // sets both columns.
  if (width == display->first && height == display->second) return;
  columns["photo_width"] = display->first;
  columns["photo_height"] = display->second;
}

// Copies engine, version and output type from the format itself, so the row is judged against that
// engine's own version and not the raster one. The error fields stay empty, which wipes the text
// of an earlier failure; the retry count survives.
void stamp_current(db::Connection& conn, std::int64_t file_id, const PreviewCapability& format,
                   std::optional<std::int64_t> job_id) {
  StateFields fields;
  fields.job_id = job_id;
  fields.engine = format.engine;
  fields.engine_version = format.engine_version;
  fields.output_type = format.output_type;
  record_preview_state(conn, file_id, "available", fields);
}

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string_view to_string(RepairOutcome outcome) {
  switch (outcome) {
    case RepairOutcome::already_current:
      return "already_current";
    case RepairOutcome::stamped_current:
      return "stamped_current";
    case RepairOutcome::regenerated:
      return "regenerated";
    case RepairOutcome::offline:
      return "offline";
    case RepairOutcome::unreadable:
      return "unreadable";
    case RepairOutcome::failed:
      return "failed";
    case RepairOutcome::unsupported:
      return "unsupported";
  }
  // Reached only by a value outside the enumerators; every named case has returned above.
  return "unsupported";
}

// The error_code overload reports a failed lookup as false instead of throwing, so a path that
// cannot be examined is treated like a missing one and ends up as offline.
bool source_file_exists(const fs::path& path) noexcept {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::exists(path, ec);
}

void record_preview_state(db::Connection& conn, std::int64_t file_id, std::string_view state,
                          const StateFields& fields) {
  std::int64_t retry_count = 0;
  // The count has to be read before the write, because INSERT OR REPLACE removes the old row. A
  // value that isn't an integer leaves it at 0, so a first failure with bump_retry stores 1, and a
  // stored 2 becomes 3.
  const Json stored =
      conn.scalar("SELECT retry_count FROM preview_state WHERE file_id = ?", {file_id});
  if (stored.is_number_integer()) retry_count = stored.get<std::int64_t>();
  if (fields.bump_retry) ++retry_count;
  // Asked while the earlier row is still there, since a "failed" or "offline" record may have to
  // carry over that row's engine and version.
  const EngineFields engine =
      engine_fields_to_record(conn, file_id, state, {fields.engine, fields.engine_version});
  // One timestamp serves both columns, so attempted_at and completed_at are equal on an
  // "available" row.
  const std::string now = util::utc_iso_now();
  conn.execute(
      "INSERT OR REPLACE INTO preview_state (file_id, state, engine, engine_version, output_type, "
      "attempted_at, completed_at, error_category, error_message, retry_count, job_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {file_id, std::string(state), optional_json(engine.engine),
       engine.engine_version ? Json(*engine.engine_version) : Json(nullptr),
       optional_json(fields.output_type), now, state == "available" ? Json(now) : Json(nullptr),
       optional_json(fields.error_category), optional_json(fields.error_message), retry_count,
       fields.job_id ? Json(*fields.job_id) : Json(nullptr)});
}

RepairResult repair_one(db::Connection& conn, const RepairSubject& subject,
                        const fs::path& preview_dir, std::optional<std::int64_t> job_id,
                        bool record_negative_states) {
  const std::optional<std::string_view> mime =
      subject.mime_type ? std::optional<std::string_view>(*subject.mime_type) : std::nullopt;
  const PreviewCapability* format = capability_for(mime, subject.path);
  // Returns before any write: an unsupported file gets no state row, whatever
  // record_negative_states says.
  if (!format) return {RepairOutcome::unsupported};

  // A recorded orientation means the file was catalogued by orientation-aware code: its preview
  // and dimensions are upright already, and the source need not be reachable.
  if (recorded(subject.exif_orientation)) {
    stamp_current(conn, subject.file_id, *format, job_id);
    return {RepairOutcome::already_current};
  }

  if (!source_file_exists(subject.path)) {
    if (record_negative_states) {
      StateFields fields;
      fields.job_id = job_id;
      record_preview_state(conn, subject.file_id, "offline", fields);
    }
    return {RepairOutcome::offline};
  }

  const imaging::EffectiveOrientation facts = imaging::effective_orientation_of(subject.path);
  // Unlike offline and failed, this outcome is never recorded; the stored state and metadata stay
  // as they were.
  if (!facts.readable) return {RepairOutcome::unreadable};

  // The display size comes fresh from the header every time, so a second run cannot undo a first.
  Json columns = Json::object();
  // Worked out before the branch below, so the correction reaches the metadata whether or not the
  // preview has to be rendered again.
  add_dimension_correction(columns, facts.display_dimensions(), subject.photo_width,
                           subject.photo_height);

  if (!facts.needs_transpose()) {
    // Storing the tag lets the next run stop at the recorded-orientation check without opening the
    // source. When the header holds no tag the column is left alone, and a later run reads the
    // header again.
    if (facts.file_tag) columns["exif_orientation"] = *facts.file_tag;
    if (!columns.empty()) {
      db::update_file_metadata_columns(conn, subject.file_id, columns, false);
    }
    stamp_current(conn, subject.file_id, *format, job_id);
    return {RepairOutcome::stamped_current};
  }

  EngineRequest request{subject.path, subject.file_id, preview_dir};
  request.raster.plugin = format->plugin;
  const GenerationResult result = generate_with_engine(kEngineImageRaster, request);
  // On failure the collected columns are dropped, so dimensions and orientation stay unrecorded
  // and the next run tries the file again.
  if (!result.ok) {
    if (record_negative_states) {
      StateFields fields;
      fields.job_id = job_id;
      fields.engine = format->engine;
      fields.error_category = result.error_category.value_or(kCategoryUnknown);
      fields.error_message = concise(result.error_message);
      fields.bump_retry = true;
      record_preview_state(conn, subject.file_id, "failed", fields);
    }
    return {RepairOutcome::failed, false, result.error_message};
  }

  // Relies on a successful result carrying an output path. The metadata is updated only now, after
  // the render, so the row never names an image that was not produced.
  columns["thumbnail_path"] = *result.output_path;
  if (facts.file_tag) columns["exif_orientation"] = *facts.file_tag;
  db::update_file_metadata_columns(conn, subject.file_id, columns, false);
  stamp_current(conn, subject.file_id, *format, job_id);
  return {RepairOutcome::regenerated, true, {}};
}

// Needs no preview work: it compares the stored pair with the size read from each header and
// rewrites it on a difference. Orientations 5 to 8 are the ones that swap width and height, so
// only those rows can be stored the wrong way round.
DimensionCounts reconcile_normalized_dims(db::Connection& conn,
                                          std::optional<std::int64_t> repository_id) {
  // The MIME type decides and the extension counts only when it is blank, the same precedence
  // capability_for uses. Rows lacking either dimension are left out, as no size is ever added
  // where none was stored.
  std::string sql =
      "SELECT f.id AS file_id, f.path AS path, m.photo_width AS photo_width, "
      "m.photo_height AS photo_height FROM files f JOIN file_metadata m ON m.file_id = f.id "
      "WHERE m.exif_orientation IN (5, 6, 7, 8) AND m.photo_width IS NOT NULL "
      "AND m.photo_height IS NOT NULL AND ("
      "LOWER(TRIM(COALESCE(f.mime_type, ''))) IN ('image/tiff', 'image/tif') OR "
      "(TRIM(COALESCE(f.mime_type, '')) = '' AND "
      "LOWER(TRIM(COALESCE(f.extension, ''))) IN ('.tif', '.tiff')))";
  db::Params params;
  if (repository_id) {
    sql += " AND f.drive_id = ?";
    params.emplace_back(*repository_id);
  }
  sql += " ORDER BY f.id ASC";

  DimensionCounts counts;
  // The rows are taken first: the corrections below must not change a statement still stepping.
  for (const Row& row : conn.query(sql, params)) {
    ++counts.checked;
    const std::int64_t file_id = row.at("file_id").get<std::int64_t>();
    const std::string path = row.at("path").is_string() ? row.at("path").get<std::string>() : "";
    if (!source_file_exists(path)) {
      ++counts.offline;
      continue;
    }
    const imaging::EffectiveOrientation facts = imaging::effective_orientation_of(path);
    // A readable header without a usable display size is counted as unreadable too, because there
    // is nothing to compare with.
    const auto display = facts.readable ? facts.display_dimensions() : std::nullopt;
    if (!display) {
      ++counts.unreadable;
      continue;
    }
    Json columns = Json::object();
    add_dimension_correction(columns, display, row.at("photo_width"), row.at("photo_height"));
    // No columns means the pair was already right. Such rows appear in checked alone, so checked
    // minus corrected, offline and unreadable gives their number.
    if (columns.empty()) continue;
    db::update_file_metadata_columns(conn, file_id, columns, false);
    ++counts.corrected;
  }
  return counts;
}

}  // namespace lumatrove::preview

// The catalog rows behind a page of results, read in one batched statement per chunk of ids.
#include "lumatrove/db/result_page_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_set>

#include "lumatrove/db/repository_queries.h"
#include "lumatrove/system/constants.h"

#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::db {

namespace {

const logging::Logger& logger() {
  static const logging::Logger log = logging::get_logger("db.result_page_rows");
  return log;
}

constexpr std::string_view kFileColumns =
    "f.id AS file_id, f.path AS path, f.filename AS filename, f.extension AS extension, "
    "f.mime_type AS mime_type, f.size_bytes AS size_bytes, "
    "f.duplicate_group_id AS duplicate_group_id, "
    "d.id AS drive_row, d.display_name AS repo_display_name, d.mount_path AS repo_root_path, "
    "d.physical_location AS repo_location, d.is_connected AS drive_connected, "
    "d.last_seen_at AS drive_last_seen";
// The metadata columns of the first catalog schema.
constexpr std::string_view kBaseMetadataColumns =
    ", m.thumbnail_path AS thumbnail_path, m.camera_make AS camera_make, "
    "m.camera_model AS camera_model, m.insight_source AS insight_source";
constexpr std::string_view kNewerMetadataColumns =
    ", m.photo_width AS photo_width, m.photo_height AS photo_height, "
    "m.video_width AS video_width, m.video_height AS video_height, "
    "m.duration_secs AS duration_secs, m.pdf_page_count AS pdf_page_count, "
    "m.pdf_classification AS pdf_classification";
// The first placeholder of every statement is the text cap.
constexpr std::string_view kTextColumns =
    ", m.title AS title, m.author AS author, "
    "COALESCE(substr(m.extracted_text, 1, ?), '') AS extracted_text, "
    "m.gps_location AS gps_location, m.track_title AS track_title, "
    "m.track_artist AS track_artist, m.track_album AS track_album, "
    "m.track_genre AS track_genre, m.archive_member_list AS archive_member_list, "
    "m.insight_text AS insight_text";
constexpr std::string_view kPreviewColumns =
    ", p.state AS preview_state, p.engine AS preview_engine, "
    "p.engine_version AS preview_engine_version, p.error_category AS preview_error_category, "
    "p.error_message AS preview_error_message, p.attempted_at AS preview_attempted_at, "
    "p.retry_count AS preview_retry_count";
constexpr std::string_view kDriveJoin = " FROM files f LEFT JOIN drives d ON d.id = f.drive_id";
constexpr std::string_view kMetadataJoin = " LEFT JOIN file_metadata m ON m.file_id = f.id";
constexpr std::string_view kPreviewJoin = " LEFT JOIN preview_state p ON p.file_id = f.id";

// The statement forms, richest first; each later one leaves out what an older catalog may lack.
std::array<std::string, 4> statements(bool texts) {
  const std::string files(kFileColumns);
  const std::string base(kBaseMetadataColumns);
  const std::string text = texts ? std::string(kTextColumns) : std::string();
  const std::string newer(kNewerMetadataColumns);
  const std::string preview(kPreviewColumns);
  const std::string drive(kDriveJoin);
  const std::string meta(kMetadataJoin);
  return {
      "SELECT " + files + base + newer + text + preview + drive + meta + std::string(kPreviewJoin),
      "SELECT " + files + base + newer + text + drive + meta,
      "SELECT " + files + base + text + drive + meta,
      "SELECT " + files + drive,
  };
}

const Json& member(const Row& row, const char* key) {
  static const Json kNull;
  const auto it = row.find(key);
  return it == row.end() ? kNull : *it;
}

bool present_nonzero(const Json& value) {
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return false;
}

// A whole number: an integer as it is, a real cut toward zero, a truth value as 1 or 0; nothing
// for any other value.
std::optional<std::int64_t> as_integer(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number()) return static_cast<std::int64_t>(std::trunc(value.get<double>()));
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return std::nullopt;
}

std::optional<std::string> as_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return false;
}

}  // namespace

std::string file_availability(std::optional<bool> drive_connected, bool drive_seen_before,
                              std::string_view path) {
  if (drive_connected) {
    const std::string status = derive_repository_status(*drive_connected, drive_seen_before);
    if (status != RepositoryStatus::MISSING) return status;
  }
  if (!path.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(path), ec)) return RepositoryStatus::ONLINE;
  }
  return RepositoryStatus::MISSING;
}

namespace {

// The facts from a row's members, each taken by `member(key)` (null when absent).
template <typename Member>
ResultFacts facts_from(const Member& member) {
  ResultFacts facts;
  const Json& id = member("file_id");
  facts.file_id = id.is_number_integer() ? id.get<std::int64_t>() : 0;
  const Json& path = member("path");
  facts.file_path = path.is_string() ? path.get<std::string>() : std::string();
  facts.mime_type = as_text(member("mime_type"));
  facts.size_bytes = as_integer(member("size_bytes"));
  const bool has_drive = !member("drive_row").is_null();
  if (has_drive) {
    facts.repo_display_name = as_text(member("repo_display_name"));
    facts.repo_root_path = as_text(member("repo_root_path"));
    facts.repo_location = as_text(member("repo_location"));
  }
  const Json& thumb = member("thumbnail_path");
  facts.has_preview = thumb.is_string() && !thumb.get_ref<const std::string&>().empty();

  const Json& pw = member("photo_width");
  const Json& ph = member("photo_height");
  const Json& vw = member("video_width");
  const Json& vh = member("video_height");
  if (present_nonzero(pw) && present_nonzero(ph)) {
    facts.width = as_integer(pw);
    facts.height = as_integer(ph);
  } else if (present_nonzero(vw) && present_nonzero(vh)) {
    facts.width = as_integer(vw);
    facts.height = as_integer(vh);
  }
  const Json& duration = member("duration_secs");
  if (present_nonzero(duration)) facts.duration_secs = as_integer(duration);
  const Json& pages = member("pdf_page_count");
  if (present_nonzero(pages)) facts.page_count = as_integer(pages);

  const Json& state = member("preview_state");
  if (state.is_string() && !state.get_ref<const std::string&>().empty()) {
    ResultPreviewStatus& preview = facts.preview_status.emplace();
    preview.engine = as_text(member("preview_engine"));
    const Json& version = member("preview_engine_version");
    if (version.is_number_integer()) preview.engine_version = version.get<std::int64_t>();
    preview.error_category = as_text(member("preview_error_category"));
    preview.error_message = as_text(member("preview_error_message"));
    preview.attempted_at = as_text(member("preview_attempted_at"));
    preview.retry_count = as_integer(member("preview_retry_count")).value_or(0);
    preview.state = state.get<std::string>();
  }

  std::optional<bool> connected;
  if (has_drive) connected = truthy(member("drive_connected"));
  const bool seen = has_drive && !member("drive_last_seen").is_null();
  facts.repository_status = file_availability(connected, seen, facts.file_path);
  return facts;
}

}  // namespace

ResultFacts result_facts_of(const Row& row) {
  return facts_from([&row](const char* key) -> const Json& { return member(row, key); });
}

std::map<std::int64_t, Row> read_result_rows(Connection& conn,
                                             const std::vector<std::int64_t>& file_ids,
                                             const ResultRowParts& parts) {
  std::map<std::int64_t, Row> rows;
  if (file_ids.empty()) return rows;
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen;
  for (const auto id : file_ids) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  const auto forms = statements(parts.explanation_texts);
  for (std::size_t form = 0; form < forms.size(); ++form) {
    const bool with_cap = parts.explanation_texts && form < 3;
    try {
      for (std::size_t at = 0; at < ids.size(); at += RESULT_ROWS_ID_CHUNK) {
        const std::size_t count = std::min(RESULT_ROWS_ID_CHUNK, ids.size() - at);
        Params params;
        params.reserve(count + 1);
        if (with_cap) params.emplace_back(static_cast<std::int64_t>(parts.text_cap));
        params.insert(params.end(), ids.begin() + static_cast<std::ptrdiff_t>(at),
                      ids.begin() + static_cast<std::ptrdiff_t>(at + count));
        conn.for_each(forms[form] + " WHERE f.id IN (" + placeholders(count) + ")", params,
                      [&rows](const Row& row) {
                        const auto it = row.find("file_id");
                        if (it != row.end() && it->is_number_integer()) {
                          rows[it->get<std::int64_t>()] = row;
                        }
                      });
      }
      return rows;
    } catch (const std::exception&) {
      if (form + 1 == forms.size()) throw;
      util::log_swallowed_failure(logger(), "result rows read", "trying a plainer form");
      rows.clear();
    }
  }
  return rows;
}

std::map<std::int64_t, ResultFacts> read_result_facts(Connection& conn,
                                                     const std::vector<std::int64_t>& file_ids) {
  std::map<std::int64_t, ResultFacts> facts;
  if (file_ids.empty()) return facts;
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen;
  for (const auto id : file_ids) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  const auto forms = statements(false);
  for (std::size_t form = 0; form < forms.size(); ++form) {
    try {
      for (std::size_t at = 0; at < ids.size(); at += RESULT_ROWS_ID_CHUNK) {
        const std::size_t count = std::min(RESULT_ROWS_ID_CHUNK, ids.size() - at);
        const Params params(ids.begin() + static_cast<std::ptrdiff_t>(at),
                            ids.begin() + static_cast<std::ptrdiff_t>(at + count));
        // Each member read straight from its column, without a row of every member first.
        std::vector<std::pair<std::string, int>> columns;
        conn.for_each_cursor(
            forms[form] + " WHERE f.id IN (" + placeholders(count) + ")", params,
            [&](const RowCursor& row) {
              if (columns.empty()) {
                for (int i = 0; i < row.column_count(); ++i) {
                  columns.emplace_back(std::string(row.column_name(i)), i);
                }
              }
              const auto id = row.integer(0);
              if (!id) return;
              facts[*id] = facts_from([&](const char* key) {
                for (const auto& [name, at] : columns) {
                  if (name == key) return row.value(at);
                }
                return Json();
              });
            });
      }
      return facts;
    } catch (const std::exception&) {
      if (form + 1 == forms.size()) throw;
      util::log_swallowed_failure(logger(), "result facts read", "trying a plainer form");
      facts.clear();
    }
  }
  return facts;
}

}  // namespace lumatrove::db

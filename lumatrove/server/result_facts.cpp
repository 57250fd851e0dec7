// The facts shown beside every file listed like a search result, and the availability tie-break.
#include "lumatrove/server/result_facts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_set>

#include "lumatrove/db/repository_queries.h"
#include "lumatrove/db/search_route_queries.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/text.h"

namespace lumatrove::server {

namespace {

const logging::Logger& logger() {
  static const logging::Logger log = logging::get_logger("server.result_facts");
  return log;
}

constexpr std::string_view kFileColumns =
    "f.id AS file_id, f.path AS file_path, f.mime_type AS mime_type, f.size_bytes AS size_bytes, "
    "d.id AS drive_row, d.display_name AS repo_display_name, d.mount_path AS repo_root_path, "
    "d.physical_location AS repo_location, d.is_connected AS drive_connected, "
    "d.last_seen_at AS drive_last_seen";
constexpr std::string_view kMetadataColumns =
    ", m.thumbnail_path AS thumbnail_path, m.photo_width AS photo_width, "
    "m.photo_height AS photo_height, m.video_width AS video_width, "
    "m.video_height AS video_height, m.duration_secs AS duration_secs, "
    "m.pdf_page_count AS pdf_page_count";
constexpr std::string_view kPreviewColumns =
    ", p.state AS preview_state, p.engine AS preview_engine, "
    "p.engine_version AS preview_engine_version, p.error_category AS preview_error_category, "
    "p.error_message AS preview_error_message, p.attempted_at AS preview_attempted_at, "
    "p.retry_count AS preview_retry_count";
constexpr std::string_view kDriveJoin = " FROM files f LEFT JOIN drives d ON d.id = f.drive_id";
constexpr std::string_view kMetadataJoin = " LEFT JOIN file_metadata m ON m.file_id = f.id";
constexpr std::string_view kPreviewJoin = " LEFT JOIN preview_state p ON p.file_id = f.id";

// The statement forms, richest first; each later one leaves out what an older catalog may lack.
std::array<std::string, 4> facts_statements() {
  const std::string files(kFileColumns);
  const std::string thumb_only = ", m.thumbnail_path AS thumbnail_path";
  return {
      "SELECT " + files + std::string(kMetadataColumns) + std::string(kPreviewColumns) +
          std::string(kDriveJoin) + std::string(kMetadataJoin) + std::string(kPreviewJoin),
      "SELECT " + files + std::string(kMetadataColumns) + std::string(kDriveJoin) +
          std::string(kMetadataJoin),
      "SELECT " + files + thumb_only + std::string(kDriveJoin) + std::string(kMetadataJoin),
      "SELECT " + files + std::string(kDriveJoin),
  };
}

std::string id_placeholders(std::size_t count) {
  std::string marks;
  marks.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) marks += i == 0 ? "?" : ",?";
  return marks;
}

std::vector<std::int64_t> distinct_ids(const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> out;
  std::unordered_set<std::int64_t> seen;
  for (const auto id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Runs `select` + " WHERE f.id IN (...)" over the ids, a chunk at a time.
void for_each_chunk(db::Connection& conn, const std::string& select,
                    const std::vector<std::int64_t>& ids,
                    const std::function<void(const Row&)>& on_row) {
  for (std::size_t at = 0; at < ids.size(); at += RESULT_FACTS_ID_CHUNK) {
    const std::size_t count = std::min(RESULT_FACTS_ID_CHUNK, ids.size() - at);
    db::Params params(ids.begin() + static_cast<std::ptrdiff_t>(at),
                      ids.begin() + static_cast<std::ptrdiff_t>(at + count));
    conn.for_each(select + " WHERE f.id IN (" + id_placeholders(count) + ")", params, on_row);
  }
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

Json as_integer(const Json& value) {
  if (value.is_number_integer()) return value;
  if (value.is_number()) return static_cast<std::int64_t>(std::trunc(value.get<double>()));
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return value;
}

bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return false;
}

Row facts_record(const Row& row) {
  Row record = Row::object();
  record["file_id"] = member(row, "file_id");
  const Json& path = member(row, "file_path");
  const std::string path_text = path.is_string() ? path.get<std::string>() : std::string();
  record["file_path"] = path_text;
  record["mime_type"] = member(row, "mime_type");
  record["size_bytes"] = member(row, "size_bytes");
  const bool has_drive = !member(row, "drive_row").is_null();
  record["repo_display_name"] = has_drive ? member(row, "repo_display_name") : Json();
  record["repo_root_path"] = has_drive ? member(row, "repo_root_path") : Json();
  record["repo_location"] = has_drive ? member(row, "repo_location") : Json();
  const Json& thumb = member(row, "thumbnail_path");
  record["has_preview"] = thumb.is_string() && !thumb.get_ref<const std::string&>().empty();

  const Json& pw = member(row, "photo_width");
  const Json& ph = member(row, "photo_height");
  const Json& vw = member(row, "video_width");
  const Json& vh = member(row, "video_height");
  if (present_nonzero(pw) && present_nonzero(ph)) {
    record["width"] = as_integer(pw);
    record["height"] = as_integer(ph);
  } else if (present_nonzero(vw) && present_nonzero(vh)) {
    record["width"] = as_integer(vw);
    record["height"] = as_integer(vh);
  } else {
    record["width"] = nullptr;
    record["height"] = nullptr;
  }
  const Json& duration = member(row, "duration_secs");
  record["duration_secs"] = present_nonzero(duration) ? as_integer(duration) : Json();
  const Json& pages = member(row, "pdf_page_count");
  record["page_count"] = present_nonzero(pages) ? as_integer(pages) : Json();

  const Json& state = member(row, "preview_state");
  if (state.is_string() && !state.get_ref<const std::string&>().empty()) {
    Row preview = Row::object();
    preview["engine"] = member(row, "preview_engine");
    preview["engine_version"] = member(row, "preview_engine_version");
    preview["error_category"] = member(row, "preview_error_category");
    preview["error_message"] = member(row, "preview_error_message");
    preview["attempted_at"] = member(row, "preview_attempted_at");
    const Json& retries = member(row, "preview_retry_count");
    preview["retry_count"] = retries.is_null() ? Json(0) : as_integer(retries);
    preview["state"] = state;
    record["preview_status"] = std::move(preview);
  }

  std::optional<bool> connected;
  if (has_drive) connected = truthy(member(row, "drive_connected"));
  const bool seen = has_drive && !member(row, "drive_last_seen").is_null();
  record["repository_status"] = file_availability(connected, seen, path_text);
  return record;
}

double score_of(const Row& row) {
  const auto it = row.find("score");
  if (it == row.end()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_string()) {
    // A numeric text counts as its number, as a score read "as a number" does.
    const std::string text = util::trim(it->get<std::string>());
    try {
      std::size_t used = 0;
      const double value = std::stod(text, &used);
      if (used == text.size() && std::isfinite(value)) return value;
    } catch (const std::exception&) {
      util::log_swallowed_failure(logger(), "result score text", "scored 0");
    }
  }
  return 0.0;
}

double round4(double value) {
  return std::nearbyint(value * 10000.0) / 10000.0;
}

}  // namespace

std::string file_availability(std::optional<bool> drive_connected, bool drive_seen_before,
                              std::string_view path) {
  if (drive_connected) {
    const std::string status = db::derive_repository_status(*drive_connected, drive_seen_before);
    if (status != RepositoryStatus::MISSING) return status;
  }
  if (!path.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(path), ec)) return RepositoryStatus::ONLINE;
  }
  return RepositoryStatus::MISSING;
}

std::map<std::int64_t, Row> fetch_unified_file_meta(db::Connection& conn,
                                                    const std::vector<std::int64_t>& file_ids) {
  std::map<std::int64_t, Row> facts;
  if (file_ids.empty()) return facts;
  const std::vector<std::int64_t> ids = distinct_ids(file_ids);
  for (const std::string& select : facts_statements()) {
    try {
      for_each_chunk(conn, select, ids, [&](const Row& row) {
        const Json& id = member(row, "file_id");
        if (id.is_number_integer()) facts[id.get<std::int64_t>()] = facts_record(row);
      });
      return facts;
    } catch (const std::exception&) {
      util::log_swallowed_failure(logger(), "result facts read", "trying a plainer form");
      facts.clear();
    }
  }
  return facts;
}

void add_copy_facts(db::Connection& conn, std::vector<Row>& rows) {
  std::vector<std::int64_t> ids;
  for (const Row& row : rows) {
    const Json& id = member(row, "file_id");
    if (id.is_number_integer()) ids.push_back(id.get<std::int64_t>());
  }
  std::map<std::int64_t, std::int64_t> group_of;
  std::map<std::int64_t, std::int64_t> live;
  try {
    group_of = db::duplicate_groups_of_files(conn, ids);
    std::set<std::int64_t> groups;
    for (const auto& [file, group] : group_of) groups.insert(group);
    live = db::live_duplicate_member_counts(conn, {groups.begin(), groups.end()});
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "copy facts read", "rows without copy counts");
    group_of.clear();
  }
  for (Row& row : rows) {
    const Json& id = member(row, "file_id");
    const auto g = id.is_number_integer() ? group_of.find(id.get<std::int64_t>()) : group_of.end();
    if (g == group_of.end()) {
      row["duplicate_group_id"] = nullptr;
      row["duplicate_count"] = nullptr;
      continue;
    }
    const auto n = live.find(g->second);
    row["duplicate_group_id"] = g->second;
    row["duplicate_count"] = n == live.end() ? 0 : n->second;
  }
}

std::map<std::int64_t, std::string> fetch_content_class(db::Connection& conn,
                                                        const std::vector<std::int64_t>& file_ids,
                                                        const ContentClassifier& classify) {
  std::map<std::int64_t, std::string> classes;
  if (file_ids.empty() || !classify) return classes;
  const std::string select =
      "SELECT f.id AS id, f.mime_type AS mime_type, f.filename AS filename, "
      "m.camera_make AS camera_make, m.camera_model AS camera_model, "
      "m.pdf_classification AS pdf_classification, m.insight_source AS insight_source "
      "FROM files f LEFT JOIN file_metadata m ON m.file_id = f.id";
  try {
    for_each_chunk(conn, select, distinct_ids(file_ids), [&](const Row& row) {
      const Json& id = member(row, "id");
      if (!id.is_number_integer()) return;
      const Json& mime = member(row, "mime_type");
      const Json& name = member(row, "filename");
      Row meta = Row::object();
      for (const char* key :
           {"camera_make", "camera_model", "pdf_classification", "insight_source"}) {
        meta[key] = member(row, key);
      }
      const auto label = classify(
          mime.is_string() ? std::optional<std::string>(mime.get<std::string>()) : std::nullopt,
          name.is_string() ? name.get<std::string>() : std::string(), meta);
      if (label) classes[id.get<std::int64_t>()] = *label;
    });
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "content class read", "no content classes");
    classes.clear();
  }
  return classes;
}

Json unified_thumb(std::int64_t file_id, const Json& mime_type) {
  if (!mime_type.is_string()) return nullptr;
  const std::string& mime = mime_type.get_ref<const std::string&>();
  bool previewable =
      mime.starts_with("image/") || mime.starts_with("audio/") || mime.starts_with("video/");
  if (!previewable) {
    std::string folded = util::trim(mime);
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    previewable = folded == "application/pdf";
  }
  if (!previewable) return nullptr;
  return "/thumbnail/" + std::to_string(file_id);
}

int availability_sort_rank(const Json& status) {
  if (!status.is_string()) return UNKNOWN_AVAILABILITY_ORDER;
  const std::string& text = status.get_ref<const std::string&>();
  for (std::size_t i = 0; i < RepositoryStatus::ALL.size(); ++i) {
    if (text == RepositoryStatus::ALL[i]) return static_cast<int>(i);
  }
  return UNKNOWN_AVAILABILITY_ORDER;
}

std::vector<Row> apply_availability_tiebreak(const std::vector<Row>& rows,
                                             const RankingBias& bias) {
  if (rows.size() < 2) return rows;
  struct Keyed {
    double effective;
    double displayed;
    int availability;
    std::size_t position;
  };
  std::vector<Keyed> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const double score = score_of(row);
    double nudge = 0.0;
    if (bias) {
      const Json& path = member(row, "path");
      nudge = bias(path.is_string() ? path.get_ref<const std::string&>() : std::string_view());
    }
    keys.push_back({round4(score + nudge), round4(score),
                    availability_sort_rank(member(row, "repository_status")), i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    if (a.effective != b.effective) return a.effective > b.effective;
    if (a.displayed != b.displayed) return a.displayed > b.displayed;
    if (a.availability != b.availability) return a.availability < b.availability;
    return a.position < b.position;
  });
  std::vector<Row> ordered;
  ordered.reserve(rows.size());
  for (const Keyed& k : keys) ordered.push_back(rows[k.position]);
  return ordered;
}

}  // namespace lumatrove::server

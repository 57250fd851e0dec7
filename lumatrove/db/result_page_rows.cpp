// The catalog rows behind a page of results, read in one batched statement per chunk of ids.
#include "lumatrove/db/result_page_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <unordered_set>

#include "lumatrove/db/repository_queries.h"
#include "lumatrove/system/constants.h"

#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::db {

namespace {

// Turns a list of file ids into full rows or display facts. Both public readers at the bottom call
// read_rows, which tries the four SELECT forms of statements() in order, fills a ResultRow with
// read_row and hands it to the reader's callback. When a form throws, the reader's reset empties
// what was gathered and the next form starts again from the first id. result_facts_of reduces a
// row to what is displayed and asks file_availability for the status. The column lists,
// statements(), kForms and read_row describe one layout between them and have to change together.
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
// Kept apart from the base columns because SQLite rejects a whole statement that names one unknown
// column, so the third form can drop these seven and still read the rest of the metadata.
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
  // Without texts the string is empty, which also removes its placeholder. With texts that
  // placeholder stands in the select list, ahead of the ids in the WHERE clause, and so takes the
  // first bound value.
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

// A dimension, a duration or a page count: shown only when not zero.
std::optional<std::int64_t> nonzero(const std::optional<std::int64_t>& value) {
  return value && *value != 0 ? value : std::nullopt;
}

// The statement forms' layout: which parts a form reads.
struct Form {
  bool base_metadata;
  bool newer_metadata;
  bool preview;
};
// Entry i describes statement i of statements(), and read_rows uses one index for both. A wrong
// flag would shift the columns read after that group.
constexpr std::array<Form, 4> kForms = {{
    {true, true, true},
    {true, true, false},
    {true, false, false},
    {false, false, false},
}};

// One row of a statement of `form`, read by position in its select order.
ResultRow read_row(const Statement::Row& r, const Form& form, bool texts) {
  ResultRow row;
  // Running column position. The file and drive columns take 0 to 12 and the base metadata 13 to
  // 16; the newer metadata then takes 17 to 23, so the texts start at 24 in the first two forms
  // but at 17 in the third. That is why no position is written as a fixed number.
  int at = 0;
  // Each call moves `at` one column on, so the assignments below must stay in select order, one
  // per column, even where the struct declares its members in another order.
  const auto text = [&] { return r.optional_text(at++); };
  const auto integer = [&] { return r.optional_int64(at++); };
  row.file_id = r.int64(at++);
  row.path = r.text(at++);
  row.filename = r.text(at++);
  row.extension = r.text(at++);
  row.mime_type = text();
  row.size_bytes = r.int64(at++);
  row.duplicate_group_id = integer();
  row.drive_row = integer();
  row.repo_display_name = text();
  row.repo_root_path = text();
  row.repo_location = text();
  row.drive_connected = integer();
  row.drive_last_seen = integer();
  if (form.base_metadata) {
    row.thumbnail_path = text();
    row.camera_make = text();
    row.camera_model = text();
    row.insight_source = text();
  }
  if (form.newer_metadata) {
    row.photo_width = integer();
    row.photo_height = integer();
    row.video_width = integer();
    row.video_height = integer();
    row.duration_secs = integer();
    row.pdf_page_count = integer();
    row.pdf_classification = text();
  }
  if (texts && form.base_metadata) {
    row.title = text();
    row.author = text();
    row.extracted_text = r.text(at++);
    row.gps_location = text();
    row.track_title = text();
    row.track_artist = text();
    row.track_album = text();
    row.track_genre = text();
    row.archive_member_list = text();
    row.insight_text = text();
  }
  if (form.preview) {
    row.preview_state = text();
    row.preview_engine = text();
    row.preview_engine_version = integer();
    row.preview_error_category = text();
    row.preview_error_message = text();
    row.preview_attempted_at = text();
    row.preview_retry_count = integer();
  }
  return row;
}

// Reads the rows of `file_ids` (each once) through the richest form the catalog answers, calling
// `on_row` for each; `what` names the read in the line logged when a form fails.
void read_rows(Connection& conn, const std::vector<std::int64_t>& file_ids,
               const ResultRowParts& parts, const char* what,
               const std::function<void(ResultRow&&)>& on_row, const std::function<void()>& reset) {
  if (file_ids.empty()) return;
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen;
  for (const auto id : file_ids) {
    // insert().second is true only the first time, so 7, 3, 7 becomes 7, 3. Without this a
    // repeated id falling into two chunks would reach on_row twice.
    if (seen.insert(id).second) ids.push_back(id);
  }
  const auto forms = statements(parts.explanation_texts);
  for (std::size_t form = 0; form < forms.size(); ++form) {
    // The plainest form has no placeholder for the cap, even when texts were asked for; binding
    // one there would push each id one place along.
    const bool with_cap = parts.explanation_texts && kForms[form].base_metadata;
    try {
      // 1200 ids make three statements of 500, 500 and 200. A plainer form starts again at 0, not
      // at the chunk that failed.
      for (std::size_t at = 0; at < ids.size(); at += kResultRowsIdChunk) {
        const std::size_t count = std::min(kResultRowsIdChunk, ids.size() - at);
        Statement statement =
            conn.prepare(forms[form] + " WHERE f.id IN (" + placeholders(count) + ")");
        if (with_cap) statement.bind(static_cast<std::int64_t>(parts.text_cap));
        for (std::size_t i = at; i < at + count; ++i) statement.bind(ids[i]);
        for (const Statement::Row& r : statement.rows()) {
          on_row(read_row(r, kForms[form], parts.explanation_texts));
        }
      }
      return;
    } catch (const std::exception&) {
      // With no form left the error goes to the caller. Before that, any std::exception moves on
      // to the next form, whether it came from preparing, reading or on_row.
      if (form + 1 == forms.size()) throw;
      util::log_swallowed_failure(logger(), what, "trying a plainer form");
      // The failed form may already have delivered rows of earlier chunks; clearing them keeps the
      // result from mixing two forms.
      reset();
    }
  }
}

}  // namespace

std::string file_availability(std::optional<bool> drive_connected, bool drive_seen_before,
                              std::string_view path) {
  if (drive_connected) {
    const std::string status = derive_repository_status(*drive_connected, drive_seen_before);
    if (status != RepositoryStatus::kMissing) return status;
  }
  if (!path.empty()) {
    std::error_code ec;
    // The error_code overload reports a failed lookup, such as a denied directory, as false
    // instead of throwing, so the file ends as missing.
    if (std::filesystem::exists(std::filesystem::path(path), ec)) return RepositoryStatus::kOnline;
  }
  return RepositoryStatus::kMissing;
}

ResultFacts result_facts_of(const ResultRow& row) {
  ResultFacts facts;
  facts.file_id = row.file_id;
  facts.file_path = row.path;
  facts.mime_type = row.mime_type;
  facts.size_bytes = row.size_bytes;
  const bool has_drive = row.drive_row.has_value();
  if (has_drive) {
    facts.repo_display_name = row.repo_display_name;
    facts.repo_root_path = row.repo_root_path;
    facts.repo_location = row.repo_location;
  }
  facts.has_preview = row.thumbnail_path && !row.thumbnail_path->empty();
  // Width and height are taken as a pair from one source. A photo size of 4000 by 0 with a video
  // size of 1920 by 1080 gives 1920 by 1080, never 4000 by 1080.
  if (nonzero(row.photo_width) && nonzero(row.photo_height)) {
    facts.width = row.photo_width;
    facts.height = row.photo_height;
  } else if (nonzero(row.video_width) && nonzero(row.video_height)) {
    facts.width = row.video_width;
    facts.height = row.video_height;
  }
  facts.duration_secs = nonzero(row.duration_secs);
  facts.page_count = nonzero(row.pdf_page_count);
  if (row.preview_state && !row.preview_state->empty()) {
    facts.preview_status = ResultPreviewStatus{.engine = row.preview_engine,
                                               .engine_version = row.preview_engine_version,
                                               .error_category = row.preview_error_category,
                                               .error_message = row.preview_error_message,
                                               .attempted_at = row.preview_attempted_at,
                                               .retry_count = row.preview_retry_count.value_or(0),
                                               .state = *row.preview_state};
  }
  // Three states: unset without a drive row, false for a drive whose flag is 0 or NULL, true
  // otherwise. In file_availability only a set value consults the drive status; an unset one goes
  // straight to the path.
  std::optional<bool> connected;
  if (has_drive) connected = row.drive_connected.value_or(0) != 0;
  const bool seen = has_drive && row.drive_last_seen.has_value();
  facts.repository_status = file_availability(connected, seen, facts.file_path);
  return facts;
}

// Ids the catalog does not know have no entry. The map is ordered by id, so the page order has to
// come from `file_ids`.
std::map<std::int64_t, ResultRow> read_result_rows(Connection& conn,
                                                   const std::vector<std::int64_t>& file_ids,
                                                   const ResultRowParts& parts) {
  std::map<std::int64_t, ResultRow> rows;
  read_rows(
      conn, file_ids, parts, "result rows read",
      [&rows](ResultRow&& row) {
        const std::int64_t id = row.file_id;
        rows[id] = std::move(row);
      },
      [&rows] { rows.clear(); });
  return rows;
}

std::map<std::int64_t, ResultFacts> read_result_facts(Connection& conn,
                                                     const std::vector<std::int64_t>& file_ids) {
  std::map<std::int64_t, ResultFacts> facts;
  // The empty parts switch the texts off. Each row is reduced to its facts as it arrives, so the
  // full rows are not kept for the whole page.
  read_rows(
      conn, file_ids, {}, "result facts read",
      [&facts](ResultRow&& row) { facts[row.file_id] = result_facts_of(row); },
      [&facts] { facts.clear(); });
  return facts;
}

}  // namespace lumatrove::db

// Saved searches in the catalog.
#include "lumatrove/db/saved_searches.h"

#include <algorithm>

#include <sqlite3.h>

#include "lumatrove/db/fts_queries.h"
#include "lumatrove/util/csv.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::db {

namespace {

// Keeps named queries with their provider switches in the saved_searches table, and counts or
// exports the files a query text matches. Reads go through from_row, which tolerates NULL texts
// and unreadable switches; each write commits before it returns. Counting and exporting share
// their steps: a blank query is settled first, the text goes through sanitize_fts_query, removed
// files are left out, and is_fts_query_error turns a query the engine cannot parse into an empty
// result while other database errors pass on. Neither of them touches the run statistics, which
// callers record with update_saved_search_stats.
constexpr std::int64_t kExportCap = 10000;
constexpr const char* kCsvHeader = "path,filename,size_bytes,mime_type\n";
constexpr const char* kColumns =
    "id, name, query, description, provider_flags_json, collection_type, created_at, "
    "last_run_at, run_count, last_result_count";

std::optional<std::string> text_or_null(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

Json parse_flags(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Json::object();
  try {
    Json parsed = util::parse_json(*text);
    if (parsed.is_object()) return parsed;
  } catch (const ValueError&) {
    // Unreadable switches read as none; the row itself stays usable.
  }
  return Json::object();
}

// Shallow merge in which `given` wins and unknown keys are kept: {ocr: true, vision: false} with
// {vision: true, x: 1} gives {ocr: true, vision: true, x: 1}. Anything but an object, null
// included, leaves `base` as it was.
Json overlay(Json base, const Json& given) {
  if (!given.is_object()) return base;
  for (const auto& [key, value] : given.items()) base[key] = value;
  return base;
}

SavedSearch from_row(const Row& row) {
  SavedSearch s;
  s.id = row["id"].get<std::int64_t>();
  s.name = text_or_null(row["name"]).value_or("");
  s.query = text_or_null(row["query"]).value_or("");
  s.description = text_or_null(row["description"]);
  s.provider_flags_json = text_or_null(row["provider_flags_json"]);
  s.collection_type = text_or_null(row["collection_type"]).value_or("");
  s.created_at = text_or_null(row["created_at"]).value_or("");
  s.last_run_at = text_or_null(row["last_run_at"]);
  // A missing run count reads as 0, while a missing result count stays unset, which keeps a search
  // without a recorded result apart from one that found 0 files.
  s.run_count = row["run_count"].is_number_integer() ? row["run_count"].get<std::int64_t>() : 0;
  if (row["last_result_count"].is_number_integer()) {
    s.last_result_count = row["last_result_count"].get<std::int64_t>();
  }
  s.provider_flags = parse_flags(s.provider_flags_json);
  return s;
}

Json opt(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

bool blank(std::string_view query) {
  return util::trim(query).empty();
}

// Files a scan marked removed keep their full-text rows; no count or export lists them.
constexpr const char* kLiveFile = "f.status IS NOT 'removed'";

// The query's hits in ranked order, only files of `within` when given; nothing when the engine
// cannot parse the query. A blank query with `within` lists those files by id.
std::vector<Row> export_rows(Connection& conn, std::string_view query, std::int64_t limit,
                             const std::optional<std::vector<std::int64_t>>& within) {
  // A limit of 50000 becomes 10000 and -1 becomes 0. The lower bound matters because SQLite takes
  // a negative LIMIT as no limit.
  const std::int64_t cap = std::clamp<std::int64_t>(limit, 0, kExportCap);
  const std::string columns =
      "SELECT f.path AS path, f.filename AS filename, f.size_bytes AS size_bytes, f.mime_type AS "
      "mime_type FROM ";
  // The ids travel as one JSON array in one parameter, so a long list cannot exceed the
  // host-parameter limit. An empty list is [] and matches no file, unlike an absent one, which
  // adds no condition.
  const std::string in_within =
      within ? " AND f.id IN (SELECT value FROM json_each(?))" : std::string();
  const Json within_ids = within ? Json(*within) : Json(nullptr);
  if (blank(query)) {
    if (!within) return {};
    // No match means no rank, so the id gives the order. IS NOT in kLiveFile also lets a NULL
    // status through, where <> would drop the row.
    return conn.query(columns + "files f WHERE " + kLiveFile + in_within + " ORDER BY f.id LIMIT ?",
                      {within_ids.dump(), cap});
  }
  // Equal ranks are ordered by id, so the rows kept at the limit do not vary between runs on the
  // same data.
  const std::string sql = columns + "fts_index JOIN files f ON f.id = fts_index." +
                          fts_file_id_column(conn) + " WHERE fts_index MATCH ? AND " + kLiveFile +
                          in_within + " ORDER BY " + kBm25Expr + ", f.id LIMIT ?";
  const std::string expression = sanitize_fts_query(query);
  try {
    if (within) return conn.query(sql, {expression, within_ids.dump(), cap});
    return conn.query(sql, {expression, cap});
  } catch (const SqliteError& e) {
    if (is_fts_query_error(e, expression)) return {};
    throw;
  }
}

// An integer 0 gives no value, as NULL does, so a file of 0 bytes passes no size to csv_line,
// while 2048 passes its digits.
std::optional<std::string> cell(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n == 0) return std::nullopt;
    return std::to_string(n);
  }
  if (v.is_number()) return util::py_float_repr(v.get<double>());
  return std::nullopt;
}

}  // namespace

Json default_provider_flags() {
  Json flags = Json::object();
  flags["filename"] = true;
  flags["ocr"] = true;
  flags["gps"] = true;
  flags["audio"] = true;
  flags["vision"] = false;
  flags["archive"] = true;
  return flags;
}

Json SavedSearch::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["query"] = query;
  out["description"] = opt(description);
  out["provider_flags_json"] = opt(provider_flags_json);
  out["collection_type"] = collection_type;
  out["created_at"] = created_at;
  out["last_run_at"] = opt(last_run_at);
  out["run_count"] = run_count;
  out["last_result_count"] = last_result_count ? Json(*last_result_count) : Json(nullptr);
  out["provider_flags"] = provider_flags;
  return out;
}

std::int64_t create_saved_search(Connection& conn, std::string_view name, std::string_view query,
                                 const std::optional<std::string>& description,
                                 const Json& provider_flags, std::string_view collection_type) {
  // The stored text carries all six default switches plus what the caller adds; passing only
  // {vision: true} changes that one and keeps the other five.
  const Json flags = overlay(default_provider_flags(), provider_flags);
  conn.execute(
      "INSERT INTO saved_searches (name, query, description, provider_flags_json, "
      "collection_type, created_at) VALUES (?, ?, ?, ?, ?, ?)",
      {util::trim(name), util::trim(query), opt(description), util::dumps(flags),
       std::string(collection_type), util::utc_iso_now()});
  const std::int64_t id = conn.last_insert_rowid();
  conn.commit();
  return id;
}

std::vector<SavedSearch> list_saved_searches(Connection& conn,
                                             const std::optional<std::string>& collection_type) {
  std::vector<Row> rows;
  if (collection_type && !collection_type->empty()) {
    rows = conn.query(std::string("SELECT ") + kColumns +
                          " FROM saved_searches WHERE collection_type = ?"
                          " ORDER BY name COLLATE NOCASE, id",
                      {*collection_type});
  } else {
    rows = conn.query(std::string("SELECT ") + kColumns +
                      " FROM saved_searches ORDER BY name COLLATE NOCASE, id");
  }
  std::vector<SavedSearch> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(from_row(row));
  return out;
}

std::optional<SavedSearch> get_saved_search(Connection& conn, std::int64_t id) {
  const auto row =
      conn.query_one(std::string("SELECT ") + kColumns + " FROM saved_searches WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return from_row(*row);
}

// Reads the row first and writes back the stored values for whatever the edit leaves out. The
// query text and collection type are not changed here, and an unknown id returns false without a
// write.
bool update_saved_search(Connection& conn, std::int64_t id, const SavedSearchEdit& edit) {
  const auto stored = get_saved_search(conn, id);
  if (!stored) return false;
  std::string name = stored->name;
  if (edit.name) {
    std::string trimmed = util::trim(*edit.name);
    if (!trimmed.empty()) name = std::move(trimmed);
  }
  const std::optional<std::string> description =
      edit.description ? edit.description : stored->description;
  // The edit is laid over the stored switches, not the defaults. Without one the stored text is
  // written back unchanged, even where parse_flags could not read it.
  const Json flags_text =
      edit.provider_flags ? Json(util::dumps(overlay(stored->provider_flags, *edit.provider_flags)))
                          : opt(stored->provider_flags_json);
  conn.execute(
      "UPDATE saved_searches SET name = ?, description = ?, provider_flags_json = ? WHERE id = ?",
      {name, opt(description), flags_text, id});
  conn.commit();
  return true;
}

bool delete_saved_search(Connection& conn, std::int64_t id) {
  const std::int64_t changed = conn.execute("DELETE FROM saved_searches WHERE id = ?", {id});
  conn.commit();
  return changed > 0;
}

void update_saved_search_stats(Connection& conn, std::int64_t id, std::int64_t result_count) {
  // The count is raised inside the statement, so no earlier read of it can be written back stale.
  // An unknown id changes no row and raises no error.
  conn.execute(
      "UPDATE saved_searches SET last_run_at = ?, run_count = run_count + 1, "
      "last_result_count = ? WHERE id = ?",
      {util::utc_iso_now(), result_count, id});
  conn.commit();
}

// Not bound by kExportCap: 12000 hits count as 12000 though an export stops at 10000.
std::int64_t count_saved_search_results(Connection& conn, std::string_view query) {
  if (blank(query)) return 0;
  const std::string expression = sanitize_fts_query(query);
  try {
    const Json n =
        conn.scalar(std::string("SELECT COUNT(*) FROM fts_index JOIN files f ON f.id = "
                                "fts_index.") +
                        fts_file_id_column(conn) + " WHERE fts_index MATCH ? AND " + kLiveFile,
                    {expression});
    return n.is_number_integer() ? n.get<std::int64_t>() : 0;
  } catch (const SqliteError& e) {
    if (is_fts_query_error(e, expression)) return 0;
    throw;
  }
}

SavedSearchExport export_saved_search_results(
    Connection& conn, std::string_view query, std::int64_t limit, std::string_view format,
    const std::optional<std::vector<std::int64_t>>& within_ids) {
  // Exactly txt selects bare paths; any other value, TXT included, gives CSV.
  const bool txt = format == "txt";
  SavedSearchExport out;
  if (!txt) out.text = kCsvHeader;
  // CSV callers still get the header line here, with a count of 0.
  if (blank(query) && !within_ids) return out;
  const std::vector<Row> rows = export_rows(conn, query, limit, within_ids);
  out.count = static_cast<std::int64_t>(rows.size());
  for (const Row& row : rows) {
    if (txt) {
      out.text += text_or_null(row["path"]).value_or("");
      out.text += '\n';
    } else {
      out.text += util::csv_line({cell(row["path"]), cell(row["filename"]), cell(row["size_bytes"]),
                                  cell(row["mime_type"])});
    }
  }
  return out;
}

bool is_fts_query_error(const SqliteError& error, std::string_view expression) {
  // Codes such as busy or corrupt are not about the query, so they are ruled out before the
  // message is read.
  if (error.primary_code() != SQLITE_ERROR) return false;
  const std::string_view message = error.what();
  if (message.starts_with("fts5: ") || message == "unterminated string" ||
      message.starts_with("unknown special query")) {
    return true;
  }
  // A column filter naming no column of the index ("foo:bar"); a column missing from the
  // statement's own tables is a damaged catalog, and its name is not in the match text.
  constexpr std::string_view kNoColumn = "no such column: ";
  if (message.starts_with(kNoColumn)) {
    // For the expression foo:bar the message ends in foo, which occurs in the expression, so the
    // query is the cause. A name like f.status has a dot and belongs to the statement itself, so
    // the result is false and the callers rethrow. Both sides are lowered because SQLite column
    // names ignore case.
    const std::string column = util::to_lower(message.substr(kNoColumn.size()));
    return !column.empty() && column.find('.') == std::string::npos &&
           util::to_lower(expression).find(column) != std::string::npos;
  }
  return false;
}

}  // namespace lumatrove::db

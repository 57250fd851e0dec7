// The export's five catalog reads and its three text forms.
#include "lumatrove/admin/catalog_export.h"

#include <algorithm>
#include <map>
#include <vector>

#include "lumatrove/util/csv.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/time.h"
#include "lumatrove/util/utf8.h"

namespace lumatrove::catalog_export {

namespace {

// Everything an export may show, read before any text is written.
struct Snapshot {
  std::vector<Row> repositories;
  std::vector<Row> files;
  std::vector<Row> duplicates;
  Row summary;
  // read_snapshot adds one entry for each row in repositories under the same whole() key, which is
  // why the writers can use at() without a fallback.
  std::map<std::int64_t, Row> breakdowns;  // by repository id
};

// Anything that is not a number counts as 0, including null, booleans and text such as "12"; a
// float loses its fraction, so 3.9 gives 3. The null case matters most, because SQL's SUM over no
// rows is NULL.
std::int64_t whole(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
  return 0;
}

std::int64_t whole(const Row& row, const char* key) {
  const auto it = row.find(key);
  return it == row.end() ? 0 : whole(*it);
}

// Indexing a const row with a key it lacks is undefined in nlohmann::json, so columns that may be
// absent are read through this function, which gives null instead.
Json member(const Row& row, const char* key) {
  const auto it = row.find(key);
  return it == row.end() ? Json(nullptr) : *it;
}

// A stored value as the text forms show it; null as nothing.
std::optional<std::string> value_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return util::py_float_repr(value.get<double>());
  // Booleans are capitalised here, unlike the lowercase true and false that dump() would give.
  if (value.is_boolean()) return std::string(value.get<bool>() ? "True" : "False");
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    // A BLOB need not be valid UTF-8, so bytes that do not decode are replaced and the export goes
    // on.
    return util::decode_utf8_replacing(std::string(bytes.begin(), bytes.end()));
  }
  return value.dump();
}

// Null and empty text look the same in the result. The CSV writer calls value_text directly
// instead, so that a null reaches csv_line as nullopt.
std::string shown(const Json& value) {
  return value_text(value).value_or("");
}

// JSON has no bytes: a BLOB is written as its text form.
Json plain(const Json& value) {
  // value_text gives nullopt only for null, so a binary value always has text to dereference.
  if (value.is_binary()) return Json(*value_text(value));
  return value;
}

// " WHERE ..." over files for the repository and status filters, with its parameters.
std::string file_conditions(const ExportFilter& filter, db::Params& params) {
  // Each term and its parameter are appended together, which keeps the placeholders and the values
  // in the same order. Repository 3 with status "error" gives " WHERE drive_id = ? AND status = ?"
  // and the parameters 3, "error"; with no filter both stay empty.
  std::vector<std::string> terms;
  if (filter.repository_id) {
    terms.emplace_back("drive_id = ?");
    params.emplace_back(*filter.repository_id);
  }
  if (filter.status) {
    terms.emplace_back("status = ?");
    params.emplace_back(*filter.status);
  }
  std::string where;
  for (const auto& term : terms) where += (where.empty() ? " WHERE " : " AND ") + term;
  return where;
}

// Only the repository filter applies here: a status filter or a limit narrows the files but still
// leaves every repository listed.
std::vector<Row> read_repositories(db::Connection& conn, const ExportFilter& filter) {
  if (filter.repository_id) {
    return conn.query("SELECT * FROM repositories WHERE repository_id = ?",
                      {*filter.repository_id});
  }
  return conn.query("SELECT * FROM repositories ORDER BY created_time");
}

std::vector<Row> read_files(db::Connection& conn, const ExportFilter& filter) {
  db::Params params;
  // The aliases turn id into file_id and drive_id into repository_id, the names by which the rest
  // of the code looks them up. file_conditions fills params while the text is built, so its values
  // come before the one for LIMIT.
  std::string sql =
      "SELECT id AS file_id, drive_id AS repository_id, filename, path, extension, size_bytes,"
      " mime_type, status, modified_at, handler, duplicate_group_id, last_error_message"
      " FROM files" +
      file_conditions(filter, params) + " ORDER BY drive_id, path";
  if (filter.limit) {
    sql += " LIMIT ?";
    // A negative limit becomes 0 and gives no files. Passed on as it is, it would have the
    // database's own meaning, which in SQLite is no limit at all.
    params.emplace_back(std::max<std::int64_t>(0, *filter.limit));
  }
  return conn.query(sql, params);
}

// The repository filter picks groups with at least one file in that repository, but the members
// are then read from all repositories, so the copies elsewhere still show. With repository 3, a
// group with one file there and two on repository 5 lists all three. Status and limit are not
// applied.
std::vector<Row> read_duplicates(db::Connection& conn, const ExportFilter& filter) {
  std::vector<Row> groups;
  if (filter.repository_id) {
    groups = conn.query(
        "SELECT id, blake3, member_count, total_size_bytes FROM duplicate_groups WHERE id IN"
        " (SELECT duplicate_group_id FROM files WHERE drive_id = ?"
        " AND duplicate_group_id IS NOT NULL) ORDER BY id",
        {*filter.repository_id});
  } else {
    groups = conn.query(
        "SELECT id, blake3, member_count, total_size_bytes FROM duplicate_groups ORDER BY id");
  }
  std::vector<Row> entries;
  for (const Row& group : groups) {
    Row entry = Row::object();
    entry["group_id"] = group["id"];
    // The hash stays as stored, possibly as bytes; each writer turns it into text itself.
    entry["blake3"] = group["blake3"];
    // This is the group's stored count, not the length of the member list read below.
    entry["member_count"] = whole(group, "member_count");
    entry["total_size_bytes"] = whole(group, "total_size_bytes");
    Json members = Json::array();
    for (const Row& file : conn.query("SELECT path, drive_id AS repository_id, status FROM files"
                                      " WHERE duplicate_group_id = ? ORDER BY path",
                                      {group["id"]})) {
      members.push_back(file);
    }
    entry["members"] = members;
    entries.push_back(entry);
  }
  return entries;
}

// Uses the repository and status filters but not the limit: with a limit of 10 and 500 matching
// files, total_files is 500 while the file list holds 10.
Row read_summary(db::Connection& conn, const ExportFilter& filter) {
  db::Params params;
  const std::optional<Row> row = conn.query_one(
      "SELECT COUNT(*) AS total_files, COALESCE(SUM(size_bytes), 0) AS total_size_bytes,"
      " SUM(status = 'extracted') AS extracted_files,"
      " SUM(status IN ('error', 'io_error')) AS errored_files,"
      " SUM(status = 'removed') AS removed_files, SUM(status = 'skipped') AS skipped_files,"
      " COUNT(DISTINCT duplicate_group_id) AS duplicate_groups FROM files" +
          file_conditions(filter, params),
      params);
  const Row counts = row.value_or(Row::object());
  Row summary = Row::object();
  // This count takes no filter, so it covers all drives even when the export shows a single
  // repository.
  summary["total_repositories"] = whole(conn.scalar("SELECT COUNT(*) FROM drives"));
  for (const char* key : {"total_files", "total_size_bytes", "extracted_files", "errored_files",
                          "removed_files", "skipped_files", "duplicate_groups"}) {
    // Over no rows the SUM columns are NULL, and whole() turns them into 0, so the summary holds
    // only integers.
    summary[key] = whole(counts, key);
  }
  return summary;
}

// Counts all files of the repository, whatever status filter or limit the export has. The
// comparisons give 1 or 0, so each SUM counts matches. A file with a status outside those named
// adds to total alone, so the other figures need not sum to it.
Row read_breakdown(db::Connection& conn, const Json& repository_id) {
  const std::optional<Row> row = conn.query_one(
      "SELECT COUNT(*) AS total, SUM(status = 'extracted') AS extracted,"
      " SUM(status IN ('error', 'io_error')) AS errored, SUM(status = 'removed') AS removed,"
      " SUM(status = 'skipped') AS skipped FROM files WHERE drive_id = ?",
      {repository_id});
  const Row counts = row.value_or(Row::object());
  Row breakdown = Row::object();
  for (const char* key : {"total", "extracted", "errored", "removed", "skipped"}) {
    breakdown[key] = whole(counts, key);
  }
  return breakdown;
}

Snapshot read_snapshot(db::Connection& conn, const ExportFilter& filter) {
  Snapshot snap;
  snap.repositories = read_repositories(conn, filter);
  snap.files = read_files(conn, filter);
  snap.duplicates = read_duplicates(conn, filter);
  snap.summary = read_summary(conn, filter);
  // Runs after the repositories are read because it walks them, with one query for each.
  for (const Row& repo : snap.repositories) {
    snap.breakdowns[whole(repo, "repository_id")] = read_breakdown(conn, repo["repository_id"]);
  }
  return snap;
}

// The stored type of each fetched repository; a file on another drive gets "OTHER".
class RepositoryTypes {
 public:
  explicit RepositoryTypes(const std::vector<Row>& repositories) {
    for (const Row& repo : repositories) {
      // A type that is null or absent is stored as null, so such a repository's files export null
      // and not "OTHER".
      types_[whole(repo, "repository_id")] = member(repo, "type");
    }
  }
  Json of(const Row& file) const {
    const Json id = member(file, "repository_id");
    // A file whose repository id is null or not an integer cannot match a key in the map, so it
    // gets the same answer as one on a drive that was not fetched.
    if (!id.is_number_integer()) return "OTHER";
    const auto it = types_.find(id.get<std::int64_t>());
    return it == types_.end() ? Json("OTHER") : it->second;
  }

 private:
  std::map<std::int64_t, Json> types_;
};

// The twelve exported members of a file row, in kCsvColumns order.
Row file_entry(const Row& file, const RepositoryTypes& types) {
  Row entry = Row::object();
  for (const std::string_view column : kCsvColumns) {
    const std::string key(column);
    // The type is the one member that has no column in the files query. A column absent from the
    // row becomes null and is not skipped, so each entry has the full set of members and stays in
    // line with the CSV header.
    entry[key] = key == "repository_type" ? types.of(file) : plain(member(file, key.c_str()));
  }
  return entry;
}

// A caller that passes a time gets repeatable text; without one the clock is read at each call.
std::string generated_text(std::optional<std::int64_t> generated_at) {
  return util::utc_iso(generated_at.value_or(util::epoch_seconds_now()));
}

// A null or missing size is formatted as 0 bytes.
std::string fmt_bytes(const Json& value) {
  return util::format_bytes(whole(value));
}

// Missing, null and "" all count as empty. The test is on the text form, so the number 0 is "0"
// and counts as filled.
bool non_empty(const Row& row, const char* key) {
  const auto text = value_text(member(row, key));
  return text && !text->empty();
}

std::string repository_label(const Row& repo) {
  // The first filled name wins. A repository with an empty display_name and the name "Photos" is
  // labelled "Photos"; with neither, its root path is used, even if that is empty.
  for (const char* key : {"display_name", "name"}) {
    if (non_empty(repo, key)) return shown(repo[key]);
  }
  return shown(member(repo, "root_path"));
}

}  // namespace

std::string export_json(db::Connection& conn, const ExportFilter& filter,
                        std::optional<std::int64_t> generated_at) {
  // All the queries finish here, before the document is begun, and the types come from the same
  // repository rows that are exported.
  const Snapshot snap = read_snapshot(conn, filter);
  const RepositoryTypes types(snap.repositories);
  Json doc = Json::object();
  doc["generated_at"] = generated_text(generated_at);
  doc["summary"] = snap.summary;
  Json repositories = Json::array();
  for (const Row& repo : snap.repositories) {
    Row entry = Row::object();
    // The rows hold all columns of the table, so this list decides what leaves the catalog; a
    // column added to the table is not exported until it is named here.
    for (const char* key : {"repository_id", "root_path", "type", "display_name", "description",
                            "physical_location", "appearance_notes", "image_path"}) {
      entry[key] = plain(member(repo, key));
    }
    // These totals are the repository's stored columns, while the status breakdown is counted from
    // the files, so the two can differ.
    entry["total_files"] = whole(repo, "total_files");
    entry["total_size_bytes"] = whole(repo, "total_size_bytes");
    entry["last_scan_time"] = plain(member(repo, "last_scan_time"));
    entry["status_breakdown"] = snap.breakdowns.at(whole(repo, "repository_id"));
    repositories.push_back(entry);
  }
  doc["repositories"] = repositories;
  Json files = Json::array();
  for (const Row& file : snap.files) files.push_back(file_entry(file, types));
  doc["files"] = files;
  Json duplicates = Json::array();
  for (const Row& group : snap.duplicates) {
    // The snapshot is const, so the group is copied before its hash is replaced by text.
    Row entry = group;
    entry["blake3"] = plain(group["blake3"]);
    duplicates.push_back(entry);
  }
  doc["duplicates"] = duplicates;
  util::DumpOptions options;
  options.indent = 2;
  return util::dumps(doc, options);
}

std::string export_csv(db::Connection& conn, const ExportFilter& filter) {
  // The CSV needs only repository types and files, so it skips the other reads. It carries no
  // generation time either, so unchanged data gives the same text.
  const RepositoryTypes types(read_repositories(conn, filter));
  std::vector<std::optional<std::string>> header(kCsvColumns.begin(), kCsvColumns.end());
  std::string text = util::csv_line(header);
  for (const Row& file : read_files(conn, filter)) {
    const Row entry = file_entry(file, types);
    std::vector<std::optional<std::string>> fields;
    // The fields follow the entry's own member order, which must match the header's. This relies
    // on Row keeping insertion order; sorted keys would put values under the wrong headings.
    for (const auto& [key, value] : entry.items()) fields.push_back(value_text(value));
    text += util::csv_line(fields);
  }
  return text;
}

std::string export_markdown(db::Connection& conn, const ExportFilter& filter,
                            std::optional<std::int64_t> generated_at) {
  const Snapshot snap = read_snapshot(conn, filter);
  const Row& summary = snap.summary;
  std::vector<std::string> lines = {"# Lumatrove Export Report", "",
                                    "Generated: " + generated_text(generated_at), ""};
  // Each call adds one line without its line break. The empty lines separate headings, lists and
  // tables, which Markdown could otherwise run together.
  auto add = [&lines](std::string line) { lines.push_back(std::move(line)); };
  auto count = [&summary](const char* key) { return std::to_string(whole(summary, key)); };

  add("## Summary");
  add("");
  add("- **Repositories:** " + count("total_repositories"));
  add("- **Total files:** " + count("total_files"));
  add("- **Total size:** " + fmt_bytes(summary["total_size_bytes"]));
  add("- **Extracted:** " + count("extracted_files"));
  add("- **Errored:** " + count("errored_files"));
  add("- **Skipped:** " + count("skipped_files"));
  add("- **Removed:** " + count("removed_files"));
  add("- **Duplicate groups:** " + count("duplicate_groups"));
  add("");

  add("## Repositories");
  add("");
  if (snap.repositories.empty()) {
    add("*No repositories in catalog.*");
    add("");
  }
  for (const Row& repo : snap.repositories) {
    add("### Repository " + shown(member(repo, "repository_id")) + ": " + repository_label(repo));
    add("");
    add("- **Path:** `" + shown(member(repo, "root_path")) + "`");
    add("- **Type:** " + shown(member(repo, "type")));
    add("- **Files:** " + std::to_string(whole(repo, "total_files")));
    add("- **Size:** " + fmt_bytes(member(repo, "total_size_bytes")));
    const std::pair<const char*, const char*> optional_fields[] = {
        {"display_name", "- **Display name:** "},
        {"description", "- **Description:** "},
        {"physical_location", "- **Location:** "},
        {"appearance_notes", "- **Appearance:** "}};
    for (const auto& [key, label] : optional_fields) {
      // Unlike the JSON form, which writes null for an absent field, the report leaves the line
      // out.
      if (non_empty(repo, key)) add(label + shown(repo[key]));
    }
    if (non_empty(repo, "image_path")) add("- **Image:** `" + shown(repo["image_path"]) + "`");
    const Row& breakdown = snap.breakdowns.at(whole(repo, "repository_id"));
    add("- **Extracted:** " + std::to_string(whole(breakdown, "extracted")) + "  **Errored:** " +
        std::to_string(whole(breakdown, "errored")) + "  **Skipped:** " +
        std::to_string(whole(breakdown, "skipped")) + "  **Removed:** " +
        std::to_string(whole(breakdown, "removed")));
    add("");
  }

  add("## Duplicate Summary");
  add("");
  if (snap.duplicates.empty()) {
    // The number comes from the summary, which counts distinct group ids on the filtered files,
    // not from the list tested above.
    add("No duplicate groups found. (" + count("duplicate_groups") + " groups)");
    add("");
  } else {
    std::size_t members = 0;
    // Counts the members actually listed, including those in other repositories, whereas each
    // group's heading below shows the stored member_count.
    for (const Row& group : snap.duplicates) members += group["members"].size();
    add("- **Duplicate groups:** " + std::to_string(snap.duplicates.size()));
    add("- **Total duplicate files:** " + std::to_string(members));
    add("");
    for (const Row& group : snap.duplicates) {
      add("### Group " + shown(group["group_id"]) + " \u2014 " +
          std::to_string(whole(group, "member_count")) + " files (" +
          fmt_bytes(group["total_size_bytes"]) + ")");
      add("");
      const auto hash = value_text(group["blake3"]);
      // The hash is cut to its first 16 code points, so 64 hex digits show as 16 and an ellipsis.
      // A null or empty hash shows as "?" without one.
      add("- **Hash prefix:** `" +
          (hash && !hash->empty() ? util::cp_cut(*hash, 16) + "\u2026" : std::string("?")) + "`");
      for (const Row& file : group["members"]) {
        add("- `" + shown(member(file, "path")) + "` (" + shown(member(file, "status")) + ")");
      }
      add("");
    }
  }

  add("## Files");
  add("");
  if (snap.files.empty()) {
    add("*No files match the current filter.*");
    add("");
  } else {
    add("| File ID | Filename | Path | Size | Type | Status |");
    add("|---------|----------|------|------|------|--------|");
    for (const Row& file : snap.files) {
      add("| " + shown(member(file, "file_id")) + " | " + shown(member(file, "filename")) + " | " +
          shown(member(file, "path")) + " | " + fmt_bytes(member(file, "size_bytes")) + " | " +
          shown(member(file, "mime_type")) + " | " + shown(member(file, "status")) + " |");
    }
    add("");
  }

  std::string text;
  // Line breaks go between lines, not after the last. Both branches above end with an empty line,
  // so the text still closes with a single line break.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace lumatrove::catalog_export

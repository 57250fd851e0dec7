// The relevance feedback store.
#include "lumatrove/feedback/feedback_store.h"

#include <system_error>

#include <sqlite3.h>

#include "lumatrove/db/sidecar_store.h"
#include "lumatrove/util/csv.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/host.h"
#include "lumatrove/util/int_value.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"

namespace lumatrove::feedback {

namespace {

// `submissions` counts the submissions of a key: the upsert that leaves it at 1 made the row.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS relevance_feedback (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    query TEXT NOT NULL,
    normalized_query TEXT NOT NULL,
    file_id INTEGER NOT NULL,
    file_path TEXT,
    ranking_mode TEXT NOT NULL,
    original_rank INTEGER,
    adjusted_rank INTEGER,
    label TEXT NOT NULL,
    note TEXT,
    suite_name TEXT,
    case_id TEXT,
    catalog_id TEXT NOT NULL DEFAULT '',
    submissions INTEGER NOT NULL DEFAULT 1
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_feedback_key
    ON relevance_feedback(catalog_id, normalized_query, file_id, ranking_mode);
CREATE INDEX IF NOT EXISTS idx_feedback_norm ON relevance_feedback(normalized_query);
CREATE INDEX IF NOT EXISTS idx_feedback_file ON relevance_feedback(file_id);
CREATE INDEX IF NOT EXISTS idx_feedback_label ON relevance_feedback(label);
)sql";

// The SELECTs whose rows go to from_row share this list, and from_row looks columns up by these
// names, so the two must change together. The submissions column is left out because it is read
// just once, through RETURNING in record_feedback.
constexpr const char* kColumns =
    "id, created_at, query, normalized_query, file_id, file_path, ranking_mode, original_rank, "
    "adjusted_rank, label, note, suite_name, case_id, catalog_id";

// Anything but text, a NULL column included, gives nullopt, which lets from_row choose between a
// default and keeping the value absent.
std::optional<std::string> text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// A floating-point value gives nullopt too, even when it is whole; nothing is rounded.
std::optional<std::int64_t> int_of(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Columns declared NOT NULL in kSchema fall back to "" or 0, while the nullable ones stay
// optional, so that an absent rank remains distinct from rank 0 in both exports.
FeedbackRecord from_row(const Row& row) {
  FeedbackRecord r;
  r.id = int_of(row["id"]).value_or(0);
  r.created_at = text_of(row["created_at"]).value_or("");
  r.query = text_of(row["query"]).value_or("");
  r.normalized_query = text_of(row["normalized_query"]).value_or("");
  r.file_id = int_of(row["file_id"]).value_or(0);
  r.file_path = text_of(row["file_path"]);
  r.ranking_mode = text_of(row["ranking_mode"]).value_or("");
  r.original_rank = int_of(row["original_rank"]);
  r.adjusted_rank = int_of(row["adjusted_rank"]);
  r.label = text_of(row["label"]).value_or("");
  r.note = text_of(row["note"]);
  r.suite_name = text_of(row["suite_name"]);
  r.case_id = text_of(row["case_id"]);
  r.catalog = text_of(row["catalog_id"]).value_or("");
  return r;
}

// Collects the rows in the order the statement yields them; sorting and limiting are therefore the
// business of the SQL passed in. No match gives an empty vector.
std::vector<FeedbackRecord> records(FeedbackStore& store, const std::string& sql,
                                    const db::Params& params) {
  std::vector<FeedbackRecord> out;
  store.conn().for_each(sql, params, [&](const Row& row) { out.push_back(from_row(row)); });
  return out;
}

// Joins the labels in array order for the error text; the separator is added once something has
// been written, so there is no leading comma.
std::string labels_text() {
  std::string out;
  for (const char* label : kValidLabels) {
    if (!out.empty()) out += ", ";
    out += label;
  }
  return out;
}

// The name Python gives the type of a JSON value.
std::string type_name(const Json& v) {
  if (v.is_null()) return "NoneType";
  if (v.is_boolean()) return "bool";
  // The integer test has to precede the general number test, which also holds for integers: 3 is
  // named "int" and 3.5 "float".
  if (v.is_number_integer()) return "int";
  if (v.is_number()) return "float";
  if (v.is_array()) return "list";
  if (v.is_object()) return "dict";
  // Text would fall through to here as well, but normalize_label asks for a type name after it has
  // found that the label is not text.
  return "bytes";
}

// A value written as a literal: texts quoted, other values as JSON writes them.
std::string literal(const Json& v) {
  if (v.is_string()) return util::py_repr(v.get<std::string>());
  // Null and booleans get Python's spellings here, since dumps would write null, true and false.
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return util::dumps(v);
}

}  // namespace

// Keys are set in the order of kExportColumns, and absent optionals are written as null instead of
// being dropped, so each record has the same 13 keys.
Json FeedbackRecord::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["created_at"] = created_at;
  out["query"] = query;
  out["normalized_query"] = normalized_query;
  out["file_id"] = file_id;
  out["file_path"] = util::or_null(file_path);
  out["ranking_mode"] = ranking_mode;
  out["original_rank"] = util::or_null(original_rank);
  out["adjusted_rank"] = util::or_null(adjusted_rank);
  out["label"] = label;
  out["note"] = util::or_null(note);
  out["suite_name"] = util::or_null(suite_name);
  out["case_id"] = util::or_null(case_id);
  return out;
}

Json FeedbackSummary::to_json() const {
  Json labels = Json::object();
  // Position i of by_label belongs to position i of kValidLabels, so reordering the labels moves
  // both together. A label without rows still appears, with 0.
  for (std::size_t i = 0; i < kValidLabels.size(); ++i) labels[kValidLabels[i]] = by_label[i];
  Json queries = Json::array();
  for (const QueryCount& q : by_query) {
    Json entry = Json::object();
    entry["normalized_query"] = q.normalized_query;
    entry["query"] = q.query;
    entry["count"] = q.count;
    queries.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["total"] = total;
  out["by_label"] = std::move(labels);
  out["by_query"] = std::move(queries);
  return out;
}

std::string resolve_feedback_db_path(const std::optional<std::string>& path) {
  // Only an absent path selects the default; an empty text counts as given and is returned as it
  // is.
  if (path) return *path;
  return (user_home() / ".lumatrove" / "relevance_feedback.db").string();
}

FeedbackStore open_feedback_db(const std::filesystem::path& path, std::string catalog) {
  // The schema can be passed on each opening because its statements carry IF NOT EXISTS. For the
  // same reason they leave an existing table's columns as they are, so a new column in kSchema
  // does not by itself reach older store files.
  db::Connection conn = db::open_sidecar_store(path, kSchema);
  return FeedbackStore(std::move(conn), std::move(catalog));
}

bool is_valid_label(const Json& label) {
  // The type test comes first because reading a non-text value as a string throws. After it, "
  // Not_Useful " becomes "not_useful" and matches.
  if (!label.is_string()) return false;
  const std::string v = util::to_lower(util::trim(label.get<std::string>()));
  for (const char* valid : kValidLabels) {
    if (v == valid) return true;
  }
  return false;
}

std::string normalize_label(const Json& label) {
  if (!label.is_string()) {
    throw ValueError("Feedback label must be a string, got " + type_name(label) + ".");
  }
  if (!is_valid_label(label)) {
    // The message quotes the text as submitted, before trimming and lower-casing, so the caller
    // recognises the input.
    throw ValueError("Unknown feedback label " + util::py_repr(label.get<std::string>()) +
                     ". Valid labels: " + labels_text() + ".");
  }
  // Applies the same form that is_valid_label tested, so the result equals an entry of
  // kValidLabels. The label filters and the summary compare stored labels exactly and rely on
  // this.
  return util::to_lower(util::trim(label.get<std::string>()));
}

std::string normalize_feedback_query(const std::optional<std::string>& query) {
  // An absent query and one of white space alone both end as "", so they share a key. Otherwise "
  // Red   CAR " becomes "red car".
  if (!query) return "";
  return util::join(util::split_whitespace(util::to_lower(*query)), " ");
}

// Catalog, normalised query, file id and ranking mode form the key. All other submitted fields
// overwrite the stored ones, absent ones included: submitting again without a note clears the
// earlier note.
RecordOutcome record_feedback(FeedbackStore& store, const FeedbackInput& input) {
  const std::string label = normalize_label(input.label);
  const std::string normalized = normalize_feedback_query(input.query);
  const std::string created_at = input.created_at.value_or(util::utc_iso_now());
  // Checked before the statement is built, because the parameters dereference it.
  const auto file_id = util::integer_value(input.file_id);
  if (!file_id) {
    throw ValueError("file_id must be an integer, got " + literal(input.file_id) + ".");
  }
  db::Connection& conn = store.conn();
  // One statement, so a racing first submission of the same key updates instead of failing.
  const auto row = conn.query_one(
      "INSERT INTO relevance_feedback (created_at, query, normalized_query, file_id, file_path, "
      "ranking_mode, original_rank, adjusted_rank, label, note, suite_name, case_id, catalog_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (catalog_id, normalized_query, file_id, ranking_mode) DO UPDATE SET "
      "created_at = excluded.created_at, query = excluded.query, file_path = excluded.file_path, "
      "original_rank = excluded.original_rank, adjusted_rank = excluded.adjusted_rank, "
      "label = excluded.label, note = excluded.note, suite_name = excluded.suite_name, "
      "case_id = excluded.case_id, submissions = submissions + 1 "
      "RETURNING id, submissions",
      {created_at, input.query.value_or(""), normalized, *file_id,
       util::or_null(input.file_path), input.ranking_mode, util::or_null(input.original_rank),
       util::or_null(input.adjusted_rank), label, util::or_null(input.note),
       util::or_null(input.suite_name), util::or_null(input.case_id), store.catalog()});
  // The commit precedes building the outcome, so an id handed back belongs to a judgement that has
  // been committed.
  conn.commit();
  RecordOutcome out;
  if (row) {
    out.id = int_of((*row)["id"]).value_or(0);
    // A fresh row takes the column default 1 and counts as created; a second submission of the key
    // leaves 2, so created is false. Without a returned row the defaults stand, id 0 and not
    // created.
    out.created = int_of((*row)["submissions"]).value_or(0) == 1;
  }
  return out;
}

// The id alone selects the row, so a judgement made under another catalog is returned too; its
// catalog field tells which one.
std::optional<FeedbackRecord> get_feedback_by_id(FeedbackStore& store, std::int64_t id) {
  const auto row = store.conn().query_one(
      std::string("SELECT ") + kColumns + " FROM relevance_feedback WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return from_row(*row);
}

std::vector<FeedbackRecord> get_feedback_for_query(FeedbackStore& store,
                                                   const std::optional<std::string>& query,
                                                   std::optional<std::int64_t> file_id,
                                                   const std::optional<std::string>& ranking_mode) {
  std::string sql = std::string("SELECT ") + kColumns +
                    " FROM relevance_feedback WHERE catalog_id = ? AND normalized_query = ?";
  // Parameters are bound by position, so each optional clause below must append its placeholder
  // and its value together and in the same order.
  db::Params params{store.catalog(), normalize_feedback_query(query)};
  if (file_id) {
    sql += " AND file_id = ?";
    params.push_back(*file_id);
  }
  if (ranking_mode) {
    sql += " AND ranking_mode = ?";
    params.push_back(*ranking_mode);
  }
  // A replaced judgement keeps its id, so this order follows the first submission of each key, not
  // the latest change to it.
  return records(store, sql + " ORDER BY id DESC", params);
}

std::optional<FeedbackRecord> get_feedback_status(FeedbackStore& store,
                                                  const std::optional<std::string>& query,
                                                  std::int64_t file_id,
                                                  const std::optional<std::string>& ranking_mode) {
  // With a ranking mode the key is complete and the unique index allows one row at most. Without
  // one, several modes may match and the highest id wins.
  auto rows = get_feedback_for_query(store, query, file_id, ranking_mode);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<FeedbackRecord> get_recent_feedback(FeedbackStore& store, std::int64_t limit,
                                                const std::optional<Json>& label) {
  // Stored labels are already normalised, so plain equality suffices once the filter has been
  // normalised too; an invalid filter throws before the query runs. SQLite treats a negative LIMIT
  // as no limit.
  if (label) {
    return records(store,
                   std::string("SELECT ") + kColumns +
                       " FROM relevance_feedback WHERE label = ? ORDER BY id DESC LIMIT ?",
                   {normalize_label(*label), limit});
  }
  return records(
      store,
      std::string("SELECT ") + kColumns + " FROM relevance_feedback ORDER BY id DESC LIMIT ?",
      {limit});
}

std::vector<FeedbackRecord> get_all_feedback(FeedbackStore& store,
                                             const std::optional<Json>& label) {
  // A JSON null passed as the label still counts as a label given and throws ValueError; to get
  // all rows, leave the optional empty.
  if (label) {
    return records(
        store,
        std::string("SELECT ") + kColumns + " FROM relevance_feedback WHERE label = ? ORDER BY id",
        {normalize_label(*label)});
  }
  return records(store, std::string("SELECT ") + kColumns + " FROM relevance_feedback ORDER BY id",
                 {});
}

FeedbackSummary get_feedback_summary(FeedbackStore& store) {
  db::Connection& conn = store.conn();
  FeedbackSummary out;
  // Counts rows of all catalogs. A row whose label is not in kValidLabels is included here but in
  // no by_label entry.
  out.total = int_of(conn.scalar("SELECT COUNT(*) FROM relevance_feedback")).value_or(0);
  conn.for_each("SELECT label, COUNT(*) AS n FROM relevance_feedback GROUP BY label", {},
                [&](const Row& row) {
                  const std::string label = text_of(row["label"]).value_or("");
                  for (std::size_t i = 0; i < kValidLabels.size(); ++i) {
                    if (label == kValidLabels[i]) out.by_label[i] = int_of(row["n"]).value_or(0);
                  }
                });
  // The count is of stored rows, so one query judged on three files in one mode counts 3, while
  // resubmissions add nothing. MAX picks one spelling for the group: of "Cats" and "cats" it
  // returns "cats". Equal counts are ordered by the normalised text.
  conn.for_each(
      "SELECT normalized_query, MAX(query) AS query, COUNT(*) AS n FROM relevance_feedback "
      "GROUP BY normalized_query ORDER BY n DESC, normalized_query ASC",
      {}, [&](const Row& row) {
        out.by_query.push_back({text_of(row["normalized_query"]).value_or(""),
                                text_of(row["query"]).value_or(""), int_of(row["n"]).value_or(0)});
      });
  return out;
}

Json feedback_rows_to_dicts(const std::vector<FeedbackRecord>& rows) {
  // Starts as an array, so no records give [] and not null.
  Json out = Json::array();
  for (const FeedbackRecord& r : rows) out.push_back(r.to_json());
  return out;
}

std::string feedback_to_csv(const std::vector<FeedbackRecord>& rows) {
  auto line = [](const std::vector<std::optional<std::string>>& fields) {
    std::string text = util::csv_line(fields);
    // Overwrites the last character with CR before LF is added, which relies on csv_line ending
    // its text with a single terminator character.
    text.back() = '\r';
    return text + '\n';
  };
  std::vector<std::optional<std::string>> header(kExportColumns.begin(), kExportColumns.end());
  std::string out = line(header);
  // An absent rank becomes an empty field, so it cannot be confused with "0".
  auto num = [](const std::optional<std::int64_t>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return std::to_string(*v);
  };
  for (const FeedbackRecord& r : rows) {
    // The values are listed by hand in the order of kExportColumns; a column added there needs its
    // value at the same position here.
    out += line({std::to_string(r.id), r.created_at, r.query, r.normalized_query,
                 std::to_string(r.file_id), r.file_path, r.ranking_mode, num(r.original_rank),
                 num(r.adjusted_rank), r.label, r.note, r.suite_name, r.case_id});
  }
  return out;
}

}  // namespace lumatrove::feedback

// Statements on the stored timeline events.
#include "lumatrove/db/timeline_events.h"

#include <nlohmann/json.hpp>

#include "lumatrove/db/overview_queries.h"
#include "lumatrove/util/text.h"

namespace lumatrove::db {

namespace {

// Both event reads select this list and event_of looks the values up by name, so a column added to
// one must be added to the other.
constexpr const char* kEventColumns =
    "id, title, start_date, end_date, source, file_count, confidence, repository_id, "
    "description, created_at, updated_at, is_auto, extra_json";

// Strings pass through unchanged and null becomes nothing. Any other JSON value is written out as
// text, so an integer 2021 stored in a text column reads as "2021".
std::optional<std::string> opt_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::nullopt;
  return v.dump();
}

std::string text(const Json& v) {
  return opt_text(v).value_or("");
}

// A real number is cut toward zero, 2.9 to 2 and -2.9 to -2. Text gives nothing even when it holds
// digits, so callers choose their own fallback.
std::optional<std::int64_t> opt_int(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  return std::nullopt;
}

// Nulls in required columns fall back to 0 or an empty string, while optional fields keep the
// difference between null and a stored value.
TimelineEvent event_of(const Row& row) {
  TimelineEvent e;
  e.id = opt_int(row["id"]).value_or(0);
  e.title = text(row["title"]);
  e.start_date = opt_text(row["start_date"]);
  e.end_date = opt_text(row["end_date"]);
  e.source = text(row["source"]);
  e.file_count = opt_int(row["file_count"]).value_or(0);
  e.confidence = text(row["confidence"]);
  e.repository_id = opt_int(row["repository_id"]);
  e.description = opt_text(row["description"]);
  e.created_at = text(row["created_at"]);
  e.updated_at = text(row["updated_at"]);
  e.is_auto = opt_int(row["is_auto"]).value_or(0);
  e.extra_json = opt_text(row["extra_json"]);
  return e;
}

}  // namespace

std::vector<std::string> TimelineEvent::source_list() const {
  std::vector<std::string> out;
  for (const std::string& piece : util::split(source, ',')) {
    // Trimming comes before the empty check, so a piece of blanks is dropped as well: "a, ,b"
    // gives "a" and "b".
    std::string token = util::trim(piece);
    if (!token.empty()) out.push_back(std::move(token));
  }
  return out;
}

void delete_auto_timeline_events(Connection& conn) {
  // Memberships go first because the subquery finds them through the automatic event rows. Once
  // those rows were deleted it would return no ids and match nothing.
  conn.execute(
      "DELETE FROM timeline_event_files WHERE event_id IN "
      "(SELECT id FROM timeline_events WHERE is_auto = 1)");
  conn.execute("DELETE FROM timeline_events WHERE is_auto = 1");
}

std::int64_t insert_timeline_event(Connection& conn, const NewTimelineEvent& event,
                                   const std::string& now) {
  // Only an absent value turns into null; a present but empty string is stored as an empty string.
  auto opt = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  // The eleven values must stay in the order of the column list. file_count is stored as the
  // caller gives it and is not derived from memberships; refresh_timeline_event_file_count does
  // that later.
  conn.execute(
      "INSERT INTO timeline_events (title, start_date, end_date, source, file_count, confidence, "
      "repository_id, description, created_at, updated_at, is_auto, extra_json) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL)",
      {event.title, opt(event.start_date), opt(event.end_date), event.source, event.file_count,
       event.confidence, opt(event.repository_id), opt(event.description), now, now,
       event.is_auto ? 1 : 0});
  // SQLite keeps this id per connection, so it has to be read before the same connection inserts
  // another row.
  return conn.last_insert_rowid();
}

void insert_timeline_memberships(Connection& conn, std::int64_t event_id,
                                 const std::vector<std::int64_t>& file_ids,
                                 const std::string& membership_source) {
  // Many rows per statement, each statement prepared once: a large event is one of the costs of a
  // rebuild, and a statement per row spends most of its time outside the table.
  constexpr std::size_t kRowsPerStatement = 256;
  // Builds one placeholder group per row: two rows end in "VALUES (?, ?, ?), (?, ?, ?)". Zero rows
  // would leave VALUES with nothing after it, which is not valid SQL, so callers pass at least
  // one.
  const auto sql_for = [](std::size_t rows) {
    std::string sql =
        "INSERT OR IGNORE INTO timeline_event_files (event_id, file_id, membership_source) VALUES ";
    for (std::size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?, ?, ?)" : ", (?, ?, ?)";
    return sql;
  };
  // Integer division rounds down to whole batches: 600 ids give 512 here and leave 88 for the
  // second statement, while 200 ids give 0 and use only the second.
  const std::size_t full = file_ids.size() / kRowsPerStatement * kRowsPerStatement;
  if (full > 0) {
    // A full batch binds 256 * 3 = 768 parameters, so a larger batch size has to stay within
    // SQLite's limit on parameters per statement.
    Statement insert = conn.prepare(sql_for(kRowsPerStatement));
    for (std::size_t start = 0; start < full; start += kRowsPerStatement) {
      for (std::size_t i = start; i < start + kRowsPerStatement; ++i) {
        insert.bind(event_id).bind(file_ids[i]).bind(membership_source);
      }
      insert.run();
      // SQLite refuses new bindings on a statement that has run until it is reset, and the next
      // batch reuses this one.
      insert.reset();
    }
  }
  // Skipped when the count is an exact multiple of 256, and also for an empty list, which
  // therefore runs no statement at all.
  if (full < file_ids.size()) {
    Statement insert = conn.prepare(sql_for(file_ids.size() - full));
    for (std::size_t i = full; i < file_ids.size(); ++i) {
      insert.bind(event_id).bind(file_ids[i]).bind(membership_source);
    }
    insert.run();
  }
}

namespace {

// " WHERE ..." for the filter's conditions, their values appended to `params`.
std::string where_clause(const TimelineEventFilter& filter, Params& params) {
  // The condition that is always true lets each filter below start with AND, and leaves valid SQL
  // that matches every row when no filter is set.
  std::string sql = " WHERE 1 = 1";
  // Each block adds its text and its value together, which keeps `params` in the order of the
  // question marks.
  if (filter.confidence) {
    sql += " AND confidence = ?";
    params.emplace_back(*filter.confidence);
  }
  if (filter.repository_id) {
    sql += " AND repository_id = ?";
    params.emplace_back(*filter.repository_id);
  }
  if (filter.source) {
    // The token is text to find, never a pattern: "%" and "_" in it stand for themselves.
    sql += " AND source LIKE ? ESCAPE '\\'";
    // The search runs over the whole joined text and not token by token, so "cat" also finds an
    // event whose source is "category". LIKE ignores case for ASCII letters.
    params.emplace_back("%" + like_escape(*filter.source) + "%");
  }
  // Tests whether a value was given, not whether it is true: false selects the events with is_auto
  // 0, and only an absent value leaves both kinds in.
  if (filter.is_auto) {
    sql += " AND is_auto = ?";
    params.emplace_back(*filter.is_auto ? 1 : 0);
  }
  if (filter.min_files > 0) {
    sql += " AND file_count >= ?";
    params.emplace_back(filter.min_files);
  }
  return sql;
}

}  // namespace

std::vector<TimelineEvent> select_timeline_events(Connection& conn,
                                                  const TimelineEventFilter& filter) {
  Params params;
  // where_clause fills `params` while this string is built, so the limit and offset must be
  // appended afterwards to line up with the last two placeholders. The id in the sort key keeps
  // pages stable among equal start dates.
  const std::string sql = std::string("SELECT ") + kEventColumns + " FROM timeline_events" +
                          where_clause(filter, params) +
                          " ORDER BY (start_date IS NULL), start_date, id LIMIT ? OFFSET ?";
  params.emplace_back(filter.limit);
  params.emplace_back(filter.offset);
  std::vector<TimelineEvent> out;
  conn.for_each(sql, params, [&out](const Row& row) { out.push_back(event_of(row)); });
  return out;
}

std::int64_t count_filtered_timeline_events(Connection& conn, const TimelineEventFilter& filter) {
  Params params;
  // Shares where_clause with the listing, so a total and its pages apply the same conditions.
  const std::string sql = "SELECT COUNT(*) FROM timeline_events" + where_clause(filter, params);
  return opt_int(conn.scalar(sql, params)).value_or(0);
}

std::int64_t count_all_timeline_events(Connection& conn) {
  return opt_int(conn.scalar("SELECT COUNT(*) FROM timeline_events")).value_or(0);
}

std::optional<TimelineEvent> select_timeline_event(Connection& conn, std::int64_t id) {
  const auto row = conn.query_one(
      std::string("SELECT ") + kEventColumns + " FROM timeline_events WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return event_of(*row);
}

std::vector<TimelineEventFile> select_timeline_event_files(Connection& conn, std::int64_t id,
                                                           std::int64_t limit,
                                                           std::int64_t offset) {
  std::vector<TimelineEventFile> out;
  // The inner join drops memberships that have no file row, while the left join keeps files
  // without metadata. Since removed files are filtered out here but counted in a refreshed
  // file_count, the pages can hold fewer files than that number.
  conn.for_each(
      "SELECT f.id AS id, f.path AS path, f.filename AS filename, f.mime_type AS mime_type, "
      "f.size_bytes AS size_bytes, f.modified_at AS modified_at, "
      "m.thumbnail_path AS thumbnail_path, tef.membership_source AS membership_source "
      "FROM timeline_event_files tef JOIN files f ON f.id = tef.file_id "
      "LEFT JOIN file_metadata m ON m.file_id = f.id "
      "WHERE tef.event_id = ? AND f.status != 'removed' "
      "ORDER BY (f.modified_at IS NULL), f.modified_at, f.id LIMIT ? OFFSET ?",
      {id, limit, offset}, [&out](const Row& row) {
        TimelineEventFile f;
        f.id = opt_int(row["id"]).value_or(0);
        f.path = text(row["path"]);
        f.filename = text(row["filename"]);
        f.mime_type = opt_text(row["mime_type"]);
        f.size_bytes = opt_int(row["size_bytes"]).value_or(0);
        f.modified_at = opt_int(row["modified_at"]);
        f.thumbnail_path = opt_text(row["thumbnail_path"]);
        f.membership_source = text(row["membership_source"]);
        out.push_back(std::move(f));
      });
  return out;
}

bool delete_timeline_event_rows(Connection& conn, std::int64_t id) {
  conn.execute("DELETE FROM timeline_event_files WHERE event_id = ?", {id});
  // Only this second statement decides the result, so an unknown id returns false even if stray
  // memberships were deleted above.
  return conn.execute("DELETE FROM timeline_events WHERE id = ?", {id}) > 0;
}

void refresh_timeline_event_file_count(Connection& conn, std::int64_t id, const std::string& now) {
  // The id is bound twice, for the count and for the row to update. updated_at changes even when
  // the count stays the same.
  conn.execute(
      "UPDATE timeline_events SET file_count = (SELECT COUNT(*) FROM timeline_event_files "
      "WHERE event_id = ?), updated_at = ? WHERE id = ?",
      {id, now, id});
}

}  // namespace lumatrove::db

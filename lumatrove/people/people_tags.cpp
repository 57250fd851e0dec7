// The people-tag store: schema, name cleaning, people and their tags on files.
#include "lumatrove/people/people_tags.h"

#include <algorithm>

#include "lumatrove/people/row_values.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/host.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"

namespace lumatrove::people {

namespace {

using detail::int_of;
using detail::or_null;
using detail::text_of;
using detail::text_or_none;

// Keeps hand-made people and their file tags in two SQLite tables, and lets the unique indexes
// rather than prior look-ups settle duplicates. A typed name is first cleaned for display, then
// normalised into name_norm, the key that look-up, ordering and prefix search share. Tagging takes
// two steps: get_or_create_person yields the id that assign_person_to_file then stores with a file
// id. Each write function commits before it returns, so a caller cannot group several into one
// transaction.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tag_people (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    name_norm TEXT NOT NULL,
    relationship TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_tag_people_norm ON tag_people(name_norm);
CREATE TABLE IF NOT EXISTS tag_assignments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    person_id INTEGER NOT NULL REFERENCES tag_people(id),
    file_id INTEGER NOT NULL,
    created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_tag_assign_pair ON tag_assignments(person_id, file_id);
CREATE INDEX IF NOT EXISTS idx_tag_assign_file ON tag_assignments(file_id);
)sql";

// Splitting and rejoining with single spaces trims and collapses in one go: "  Ann   Lee " becomes
// "Ann Lee". The length is checked afterwards, so surplus white space never counts against the
// limit.
std::optional<std::string> cleaned(std::string_view text, std::size_t max_len) {
  std::string out = util::join(util::split_whitespace(text), " ");
  if (out.empty() || util::cp_count(out) > max_len) return std::nullopt;
  return out;
}

// A LIKE pattern that matches text beginning with `prefix`, read with ESCAPE '\'.
std::string prefix_pattern(std::string_view prefix) {
  std::string pattern;
  for (const char c : prefix) {
    // Escapes LIKE's wildcards and the escape character itself, so "a_b" becomes "a\_b%" and does
    // not match "axb". Only the final % stays a wildcard.
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + '%';
}

}  // namespace

fs::path resolve_people_tags_db_path(const std::optional<fs::path>& path) {
  // An empty path counts as none given and falls through to the default.
  if (path && !path->empty()) return *path;
  return user_home() / ".lumatrove" / kPeopleTagsDbFileName;
}

db::Connection open_people_tags_db(const std::optional<fs::path>& path) {
  return open_store(resolve_people_tags_db_path(path), kSchema);
}

std::optional<std::string> clean_name(std::string_view name) {
  return cleaned(name, kMaxNameLen);
}

std::optional<std::string> clean_relationship(std::string_view relationship) {
  return cleaned(relationship, kMaxRelationshipLen);
}

Row ResolvedPerson::to_json() const {
  return Row{
      {"id", id}, {"name", name}, {"relationship", or_null(relationship)}, {"created", created}};
}

Row FilePerson::to_json() const {
  return Row{{"person_id", person_id},
             {"name", name},
             {"relationship", or_null(relationship)},
             {"assigned_at", assigned_at}};
}

Row KnownPerson::to_json() const {
  return Row{{"id", id}, {"name", name}, {"relationship", or_null(relationship)}};
}

std::optional<TagPerson> get_person_by_name(db::Connection& conn, std::string_view name) {
  const auto row = conn.query_one(
      "SELECT id, name, name_norm, relationship, created_at, updated_at FROM tag_people"
      " WHERE name_norm = ?",
      {normalize_person_name(name)});
  if (!row) return std::nullopt;
  return TagPerson{int_of(*row, "id"),          text_of(*row, "name"),
                   text_of(*row, "name_norm"),  text_or_none(*row, "relationship"),
                   text_of(*row, "created_at"), text_of(*row, "updated_at")};
}

ResolvedPerson get_or_create_person(db::Connection& conn, std::string_view name,
                                    const std::optional<std::string>& relationship) {
  const auto clean = clean_name(name);
  if (!clean) {
    throw ValueError("Person name must be 1-" + std::to_string(kMaxNameLen) + " characters.");
  }
  // A relationship that is too long ends up as nullopt, just like an absent one, so it neither
  // fails the call nor alters the stored value. A bad name, by contrast, throws before anything is
  // written.
  const auto given = relationship ? clean_relationship(*relationship) : std::nullopt;
  const std::string now = util::utc_iso_now();
  // Insert first and let the unique name index decide: a look-up first would let two requests
  // for the same new person both miss it, and the second insert would fail.
  const bool created =
      conn.execute(
          "INSERT OR IGNORE INTO tag_people (name, name_norm, relationship, created_at,"
          " updated_at) VALUES (?, ?, ?, ?, ?)",
          {*clean, normalize_person_name(*clean), or_null(given), now, now}) > 0;
  if (created) {
    // Valid only after a successful insert: an ignored one leaves the rowid of some earlier insert
    // in place.
    const std::int64_t id = conn.last_insert_rowid();
    conn.commit();
    return {id, *clean, given, true};
  }
  const auto person = get_person_by_name(conn, *clean);
  if (!person) {
    conn.rollback();
    throw RuntimeError("people tags: person '" + *clean + "' was neither stored nor found");
  }
  ResolvedPerson out{person->id, person->name, person->relationship, false};
  // An absent stored relationship also compares unequal, so a first "aunt" is written. Giving
  // "aunt" again skips the update and leaves updated_at alone.
  if (given && given != person->relationship) {
    conn.execute("UPDATE tag_people SET relationship = ?, updated_at = ? WHERE id = ?",
                 {*given, now, person->id});
    out.relationship = given;
  }
  conn.commit();
  return out;
}

bool assign_person_to_file(db::Connection& conn, std::int64_t person_id, std::int64_t file_id) {
  // The unique pair index turns a repeated tag into an ignored insert with zero changed rows,
  // hence false. OR IGNORE does not cover foreign key violations.
  const bool made =
      conn.execute(
          "INSERT OR IGNORE INTO tag_assignments (person_id, file_id, created_at) VALUES (?, ?, ?)",
          {person_id, file_id, util::utc_iso_now()}) > 0;
  conn.commit();
  return made;
}

// The file id comes first here, the reverse of assign_person_to_file. Both are plain integers, so
// swapped arguments still compile.
bool remove_assignment(db::Connection& conn, std::int64_t file_id, std::int64_t person_id) {
  const bool removed =
      conn.execute("DELETE FROM tag_assignments WHERE file_id = ? AND person_id = ?",
                   {file_id, person_id}) > 0;
  conn.commit();
  return removed;
}

std::vector<FilePerson> people_for_file(db::Connection& conn, std::int64_t file_id) {
  std::vector<FilePerson> people;
  // The inner join drops a tag whose person row is gone.
  conn.for_each(
      "SELECT a.person_id AS person_id, p.name AS name, p.relationship AS relationship,"
      " a.created_at AS assigned_at"
      " FROM tag_assignments a JOIN tag_people p ON p.id = a.person_id"
      " WHERE a.file_id = ? ORDER BY p.name_norm, p.id",
      {file_id}, [&](const Row& row) {
        people.push_back({int_of(row, "person_id"), text_of(row, "name"),
                          text_or_none(row, "relationship"), text_of(row, "assigned_at")});
      });
  return people;
}

std::vector<KnownPerson> list_people(db::Connection& conn, std::string_view prefix,
                                     std::int64_t limit) {
  // SQLite reads a negative LIMIT as unlimited, so the lower bound matters: -5 becomes 1, and 5000
  // becomes 1000.
  limit = std::clamp<std::int64_t>(limit, 1, kListPeopleMaxLimit);
  const std::string norm = normalize_person_name(prefix);
  std::string sql = "SELECT id, name, relationship FROM tag_people";
  db::Params params;
  // A prefix that normalises to nothing adds no filter and lists everyone up to the limit.
  if (!norm.empty()) {
    sql += " WHERE name_norm LIKE ? ESCAPE '\\'";
    params.emplace_back(prefix_pattern(norm));
  }
  sql += " ORDER BY name_norm, id LIMIT ?";
  // Placeholders bind by position, so the limit must be added after the pattern.
  params.emplace_back(limit);
  std::vector<KnownPerson> people;
  conn.for_each(sql, params, [&](const Row& row) {
    people.push_back({int_of(row, "id"), text_of(row, "name"), text_or_none(row, "relationship")});
  });
  return people;
}

}  // namespace lumatrove::people

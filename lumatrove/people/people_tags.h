// The people-tag store "people_tags.db": people the user names by hand and the files each one is
// tagged on, apart from the face clusters so that recognition never touches a manual tag.
//
// Every operation but the path, open and text helpers takes an open store connection first; each
// caller opens its own connection. Every write commits at once. Database failures throw
// SqliteError. File ids are the catalog's; the store records which catalog they belong to
// (store_file.h), and a caller applies no tag to its files while belongs_to_other_catalog answers
// true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/people/store_file.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::people {

inline constexpr const char* kPeopleTagsDbFileName = "people_tags.db";
// In characters (code points), after white space is collapsed.
inline constexpr std::size_t kMaxNameLen = 120;
inline constexpr std::size_t kMaxRelationshipLen = 80;
inline constexpr std::int64_t kListPeopleDefaultLimit = 200;
inline constexpr std::int64_t kListPeopleMaxLimit = 1000;

// `path` when given, else kPeopleTagsDbFileName in ".lumatrove" of the home directory (a fixed
// folder: it does not follow the user-data directory). Creates nothing.
fs::path resolve_people_tags_db_path(const std::optional<fs::path>& path = std::nullopt);

// Opens the store at resolve_people_tags_db_path(path), creating the folder, the file and its
// tables when absent (open_store). Throws what open_store throws.
db::Connection open_people_tags_db(const std::optional<fs::path>& path = std::nullopt);

// White space collapsed and trimmed; nothing when empty or longer than kMaxNameLen. Pure.
std::optional<std::string> clean_name(std::string_view name);
// The same cleaning; nothing when empty (no relationship) or longer than kMaxRelationshipLen
// (rejected, never cut). Pure.
std::optional<std::string> clean_relationship(std::string_view relationship);

// One tag_people row.
struct TagPerson {
  std::int64_t id = 0;
  std::string name;       // as first typed, cleaned
  std::string name_norm;  // normalize_person_name(name)
  std::optional<std::string> relationship{};
  std::string created_at;  // UTC "%Y-%m-%dT%H:%M:%SZ"
  std::string updated_at;
};

// The person a tag request resolved to.
struct ResolvedPerson {
  std::int64_t id = 0;
  std::string name;                           // the stored name, as first typed
  std::optional<std::string> relationship{};  // the one now in force
  bool created = false;
  Row to_json() const;  // {"id", "name", "relationship", "created"}
};

// A person tagged on one file.
struct FilePerson {
  std::int64_t person_id = 0;
  std::string name;
  std::optional<std::string> relationship{};
  std::string assigned_at;  // when the tag was made, UTC text
  Row to_json() const;      // {"person_id", "name", "relationship", "assigned_at"}
};

// A person offered for completion.
struct KnownPerson {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> relationship{};
  Row to_json() const;  // {"id", "name", "relationship"}
};

// The person whose normalised name equals that of `name`, or nothing. Read only.
std::optional<TagPerson> get_person_by_name(db::Connection& conn, std::string_view name);

// The person named `name` (compared normalised), created when new. A given relationship (cleaned;
// a rejected or empty one counts as none) replaces a different stored one; none never clears it.
// Two callers creating the same new person both get that one person. Commits. Throws ValueError
// "Person name must be 1-120 characters." for a name clean_name rejects.
ResolvedPerson get_or_create_person(db::Connection& conn, std::string_view name,
                                    const std::optional<std::string>& relationship = std::nullopt);

// Tags the person on the file; false (store unchanged) when that tag already exists. Commits.
bool assign_person_to_file(db::Connection& conn, std::int64_t person_id, std::int64_t file_id);

// Removes that one tag; false when there was none. The person stays. Commits.
bool remove_assignment(db::Connection& conn, std::int64_t file_id, std::int64_t person_id);

// The file's tagged people by normalised name, then person id. Read only.
std::vector<FilePerson> people_for_file(db::Connection& conn, std::int64_t file_id);

// People by normalised name; with a non-empty prefix only those whose normalised name begins with
// the normalised prefix ("_", "%" and "\" in it are plain characters). `limit` is clamped to
// 1..kListPeopleMaxLimit. Read only.
std::vector<KnownPerson> list_people(db::Connection& conn, std::string_view prefix = {},
                                     std::int64_t limit = kListPeopleDefaultLimit);

}  // namespace lumatrove::people

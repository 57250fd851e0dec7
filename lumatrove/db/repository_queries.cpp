// Repository, presence and file-detail queries.
#include "lumatrove/db/repository_queries.h"

#include <map>
#include <utility>

#include "lumatrove/db/choice_message.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/time.h"

namespace lumatrove::db {

namespace {

// Display name, else label, else root path (empty texts skipped), compared without ASCII case.
constexpr const char* kDisplayLabel =
    "(CASE WHEN display_name IS NOT NULL AND display_name != '' THEN display_name"
    " WHEN name IS NOT NULL AND name != '' THEN name ELSE root_path END) COLLATE NOCASE";

// Sort keys are looked up here so that only these fixed ORDER BY texts reach the SQL, and the
// caller's own text does not. The keys must stay the same set as kRepoSortKeys, which
// list_repositories_sorted names in its error. For "last_scan" the IS NULL term is 0 for scanned
// drives and 1 for unscanned ones, so ascending order puts the unscanned last while the times
// themselves run newest first.
const std::map<std::string, std::string, std::less<>>& repo_sort_sql() {
  static const std::map<std::string, std::string, std::less<>> orders = {
      {"name", std::string(kDisplayLabel) + " ASC"},
      {"files", std::string("total_files DESC, ") + kDisplayLabel + " ASC"},
      {"size", std::string("total_size_bytes DESC, ") + kDisplayLabel + " ASC"},
      {"last_scan", std::string("COALESCE(last_scan_time, last_completed_scan_at) IS NULL ASC, "
                                "COALESCE(last_scan_time, last_completed_scan_at) DESC, ") +
                        kDisplayLabel + " ASC"},
  };
  return orders;
}

// Called before the SQL of both writers that take a type, so a bad type throws with nothing
// written.
void require_repository_type(const std::string& type) {
  if (!RepositoryType::is_valid(type)) {
    throw ValueError(not_one_of("Invalid repository_type ", type, RepositoryType::kAll));
  }
}

// The view's columns in its own order; read_repository reads them by these positions.
constexpr const char* kRepositorySelect =
    "SELECT repository_id, name, display_name, description, physical_location, appearance_notes,"
    " image_path, type, root_path, filesystem, serial_number, volume_uuid, total_bytes,"
    " created_time, is_connected, last_seen_at, volume_name, last_scan_time,"
    " last_completed_scan_at, total_files, total_size_bytes FROM repositories";

// Three orders must agree: the columns of kRepositorySelect, the positions here and the fields of
// RepositoryRow, which are filled without names. Neighbours often share a type, so a column
// inserted in the middle of just one of them would still compile and shift values into the wrong
// fields.
RepositoryRow read_repository(const Statement::Row& r) {
  return RepositoryRow{r.int64(0),           r.optional_text(1),  r.optional_text(2),
                       r.optional_text(3),   r.optional_text(4),  r.optional_text(5),
                       r.optional_text(6),   r.text(7),           r.optional_text(8),
                       r.optional_text(9),   r.optional_text(10), r.optional_text(11),
                       r.optional_int64(12), r.int64(13),         r.int64(14),
                       r.optional_int64(15), r.optional_text(16), r.optional_int64(17),
                       r.optional_int64(18), r.int64(19),         r.int64(20)};
}

// Takes the statement by value so that it lives as long as its rows are being read. Parameters, if
// the SQL has them, must be bound before the call.
std::vector<RepositoryRow> read_repositories(Statement statement) {
  std::vector<RepositoryRow> out;
  for (const auto& r : statement.rows()) out.push_back(read_repository(r));
  return out;
}

// Being noreturn, it lets a caller use a looked-up row straight after the check, as
// repository_status does.
[[noreturn]] void missing_repository(std::int64_t id) {
  throw LookupError("No repository with id=" + std::to_string(id));
}

// An absent value becomes SQL NULL, while an empty text stays an empty text. The COALESCE updates
// below rely on this: NULL falls through to the other argument, but "" counts as a value.
Json opt(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Zero and NULL are false. Text and blobs are true whatever they hold, even when empty.
bool truthy(const Value& value) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return *n != 0;
  if (const auto* d = std::get_if<double>(&value)) return *d != 0;
  return !std::holds_alternative<std::monostate>(value);
}

// The same rule for rows from query_one, which arrive as JSON. Values read from a prepared
// statement use the overload above.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  return true;
}

// The "column = ?" list of the given fields (columns from the caller's own constant table) and its
// values; empty when no field is given.
using ColumnValues = std::vector<std::pair<const char*, const std::optional<std::string>*>>;
// Placeholders and values are added in the same pass, so their order matches. With only label "A"
// and description "B" given, the result is "label = ?, description = ?" with the values A and B. A
// caller that adds a WHERE parameter must append its value afterwards, because that placeholder
// comes last in the statement.
std::pair<std::string, Params> set_clause(const ColumnValues& columns) {
  std::string sets;
  Params params;
  for (const auto& [column, value] : columns) {
    // This tests the optional behind the pointer, not the text, so a given "" passes and clears
    // the column.
    if (!*value) continue;
    if (!sets.empty()) sets += ", ";
    sets += std::string(column) + " = ?";
    params.emplace_back(**value);
  }
  return {sets, params};
}

}  // namespace

// The connected flag wins, so seen_before matters only for a drive that is not connected. The
// ORDER BY in list_repositories_with_status expresses the same three cases in SQL, and the two
// must change together.
std::string derive_repository_status(bool is_connected, bool seen_before) {
  if (is_connected) return RepositoryStatus::kOnline;
  return seen_before ? RepositoryStatus::kOffline : RepositoryStatus::kMissing;
}

std::int64_t get_or_create_repository(Connection& conn, const std::string& root_path,
                                      const RepositoryFields& fields) {
  if (fields.repository_type) require_repository_type(*fields.repository_type);
  // The path is compared as plain text, so "/mnt/a" and "/mnt/a/" would be two different drives.
  const auto existing = conn.query_one("SELECT id FROM drives WHERE mount_path = ?", {root_path});
  if (existing) {
    // From here on filesystem, serial_number, volume_uuid and total_bytes of the given fields are
    // ignored; they are used only when a row is inserted.
    const std::int64_t id = (*existing)["id"].get<std::int64_t>();
    // Only given fields are written: a call without a type keeps the user's choice.
    auto [sets, params] = set_clause({
        {"repository_type", &fields.repository_type},
        {"label", &fields.name},
        {"display_name", &fields.display_name},
        {"description", &fields.description},
        {"physical_location", &fields.physical_location},
        {"appearance_notes", &fields.appearance_notes},
    });
    // With no field given the SET list would be empty and the UPDATE would not parse, so it is
    // skipped and the call is a plain lookup.
    if (!sets.empty()) {
      params.emplace_back(id);
      conn.execute("UPDATE drives SET " + sets + " WHERE id = ?", params);
    }
    conn.commit();
    return id;
  }
  // The values must follow the column list one for one. The presence columns are not set here;
  // update_repository_presence writes them once the drive is found connected.
  conn.execute(
      "INSERT INTO drives (label, mount_path, filesystem, serial_number, volume_uuid, total_bytes,"
      " first_seen_at, repository_type, display_name, description, physical_location,"
      " appearance_notes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {opt(fields.name), root_path, opt(fields.filesystem), opt(fields.serial_number),
       opt(fields.volume_uuid), fields.total_bytes ? Json(*fields.total_bytes) : Json(nullptr),
       util::epoch_seconds_now(), fields.repository_type.value_or(RepositoryType::kOther),
       opt(fields.display_name), opt(fields.description), opt(fields.physical_location),
       opt(fields.appearance_notes)});
  // Read right after the insert, because another insert on this connection would replace the
  // value.
  const std::int64_t id = conn.last_insert_rowid();
  conn.commit();
  return id;
}

void set_repository_type(Connection& conn, std::int64_t repository_id,
                         const std::string& repository_type) {
  require_repository_type(repository_type);
  // SQLite counts the rows an UPDATE matched, even when the new value equals the old one. Zero
  // therefore means that the id does not exist, and no separate lookup is needed.
  const auto changed = conn.execute("UPDATE drives SET repository_type = ? WHERE id = ?",
                                    {repository_type, repository_id});
  conn.commit();
  if (changed == 0) missing_repository(repository_id);
}

void update_repository_metadata(Connection& conn, std::int64_t repository_id,
                                const RepositoryMetadata& metadata) {
  auto [sets, params] = set_clause({
      {"display_name", &metadata.display_name},
      {"description", &metadata.description},
      {"physical_location", &metadata.physical_location},
      {"appearance_notes", &metadata.appearance_notes},
      {"image_path", &metadata.image_path},
      {"label", &metadata.name},
  });
  // A field given as "" counts as given, so a call that only clears a text is accepted. This check
  // comes first, so an empty request for a missing id throws ValueError rather than LookupError.
  if (sets.empty()) {
    throw ValueError("update_repository_metadata: at least one metadata field must be provided");
  }
  // The count from the UPDATE below is not used, so a missing id has to be caught here.
  if (!conn.query_one("SELECT 1 FROM drives WHERE id = ?", {repository_id})) {
    missing_repository(repository_id);
  }
  // Goes last to meet the placeholder of the WHERE clause, after those of the SET list.
  params.emplace_back(repository_id);
  conn.execute("UPDATE drives SET " + sets + " WHERE id = ?", params);
  conn.commit();
}

std::optional<RepositoryRow> get_repository(Connection& conn, std::int64_t repository_id) {
  auto statement = conn.prepare(std::string(kRepositorySelect) + " WHERE repository_id = ?");
  statement.bind(repository_id);
  if (!statement.step()) return std::nullopt;
  return read_repository(statement.row());
}

// The id breaks ties between equal creation times, which keeps the order the same from call to
// call.
std::vector<RepositoryRow> list_repositories(Connection& conn) {
  return read_repositories(conn.prepare(std::string(kRepositorySelect) +
                                        " ORDER BY created_time ASC, repository_id ASC"));
}

std::optional<RepositoryStats> get_repository_stats(Connection& conn, std::int64_t repository_id) {
  // The aggregate below gives a row of zeros for an unknown id too, so without this check a
  // missing drive would look like an empty one.
  if (!conn.query_one("SELECT 1 FROM drives WHERE id = ?", {repository_id})) return std::nullopt;
  // A comparison is 1 or 0 in SQLite, so SUM counts the matches, and COALESCE turns the NULL of a
  // sum over no rows into 0. Files with the statuses extracted, io_error, skipped and removed give
  // a total of 3 and one in each of the three counts. A live file with another status adds to the
  // total only, so the counts need not add up to it.
  auto files = conn.prepare(
      "SELECT COUNT(*) AS total_files, COALESCE(SUM(size_bytes), 0) AS total_size_bytes,"
      " COALESCE(SUM(status = 'extracted'), 0) AS extracted_files,"
      " COALESCE(SUM(status IN ('error', 'io_error')), 0) AS errored_files,"
      " COALESCE(SUM(status = 'skipped'), 0) AS skipped_files"
      " FROM files WHERE drive_id = ? AND status != 'removed'");
  files.bind(repository_id);
  files.step();  // an aggregate always gives its one row
  const auto r = files.row();
  // The scan time is the fourth field of the struct but comes from the second query, so it starts
  // empty and columns 2 to 4 go to the fields after it.
  RepositoryStats stats{repository_id, r.int64(0), r.int64(1), std::nullopt,
                        r.int64(2),    r.int64(3), r.int64(4)};
  auto last = conn.prepare(
      "SELECT MAX(completed_at) FROM scans WHERE drive_id = ? AND status = 'complete'");
  last.bind(repository_id);
  // MAX over no rows still gives one row holding NULL, so a drive without a complete scan keeps an
  // empty time.
  if (last.step()) stats.last_completed_scan_at = last.row().optional_int64(0);
  return stats;
}

std::vector<RepositoryRow> list_repositories_sorted(Connection& conn, const std::string& sort_by) {
  const auto& orders = repo_sort_sql();
  const auto it = orders.find(sort_by);
  if (it == orders.end()) throw ValueError(not_one_of("Invalid sort_by ", sort_by, kRepoSortKeys));
  return read_repositories(conn.prepare(std::string(kRepositorySelect) + " ORDER BY " + it->second +
                                        ", repository_id ASC"));
}

void update_repository_presence(Connection& conn, std::int64_t repository_id, bool connected,
                                const std::optional<std::string>& volume_name) {
  // Checked first because neither UPDATE below looks at its count, and a missing id would
  // otherwise pass silently.
  if (!conn.query_one("SELECT 1 FROM drives WHERE id = ?", {repository_id})) {
    missing_repository(repository_id);
  }
  // The two-argument MAX gives NULL when either side is NULL, so COALESCE makes a first sighting
  // start from 0. With 500 stored and a clock reading 400, the column stays 500. An absent volume
  // name is bound as NULL and leaves the stored one.
  if (connected) {
    // last_seen_at only moves forward, even if the clock was set back.
    conn.execute(
        "UPDATE drives SET is_connected = 1, last_seen_at = MAX(COALESCE(last_seen_at, 0), ?),"
        " volume_name = COALESCE(?, volume_name) WHERE id = ?",
        {util::epoch_seconds_now(), opt(volume_name), repository_id});
  } else {
    // last_seen_at is left as it is, so a drive seen before becomes OFFLINE and one without a
    // sighting stays MISSING.
    conn.execute("UPDATE drives SET is_connected = 0 WHERE id = ?", {repository_id});
  }
  conn.commit();
}

std::string repository_status(Connection& conn, std::int64_t repository_id) {
  const auto row =
      conn.query_one("SELECT is_connected, last_seen_at FROM drives WHERE id = ?", {repository_id});
  if (!row) missing_repository(repository_id);
  // Only NULL means not seen before; a stored time of 0 would count as seen.
  return derive_repository_status(truthy((*row)["is_connected"]),
                                  !(*row)["last_seen_at"].is_null());
}

std::vector<RepositoryStatusRow> list_repositories_with_status(Connection& conn) {
  auto rows = read_repositories(
      conn.prepare(std::string(kRepositorySelect) +
                   " ORDER BY CASE WHEN is_connected THEN 0 WHEN last_seen_at IS NOT NULL THEN 1"
                   " ELSE 2 END, " +
                   kDisplayLabel + " ASC, repository_id ASC"));
  std::vector<RepositoryStatusRow> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // Worked out before the row is moved into the result, since it reads the row's fields.
    std::string status =
        derive_repository_status(row.is_connected != 0, row.last_seen_at.has_value());
    out.push_back({std::move(row), std::move(status)});
  }
  return out;
}

std::int64_t mark_all_repositories_disconnected(Connection& conn) {
  // Without a WHERE clause each row is matched, so the count is the number of drives, including
  // those already disconnected. last_seen_at is kept, so the drives fall back to OFFLINE or
  // MISSING.
  const auto changed = conn.execute("UPDATE drives SET is_connected = 0");
  conn.commit();
  return changed;
}

void update_drive_identity(Connection& conn, std::int64_t drive_id,
                           const std::optional<std::string>& volume_uuid,
                           const std::optional<std::string>& serial_number) {
  // The column stands first in each COALESCE, so a stored value wins over the given one. A stored
  // empty text is not NULL and is kept as well.
  conn.execute(
      "UPDATE drives SET volume_uuid = COALESCE(volume_uuid, ?),"
      " serial_number = COALESCE(serial_number, ?) WHERE id = ?",
      {opt(volume_uuid), opt(serial_number), drive_id});
  conn.commit();
}

std::int64_t relocate_drive(Connection& conn, std::int64_t drive_id,
                            const std::string& new_mount_path) {
  // Looked up outside the try block: nothing has been written yet, so a missing drive needs no
  // rollback.
  const auto row = conn.query_one("SELECT mount_path FROM drives WHERE id = ?", {drive_id});
  if (!row) throw LookupError("No drive with id=" + std::to_string(drive_id));
  const Json old_path = (*row)["mount_path"];
  try {
    std::int64_t changed = 0;
    // A drive without a recorded mount path has no prefix to replace, so only its own row changes
    // and the result is 0. Otherwise, moving "/mnt/a" to "/vol/b" turns "/mnt/a/x.jpg" into
    // "/vol/b/x.jpg": the old path has 6 characters, so the kept part starts at character 7. Files
    // marked removed are re-based too, because the statement does not look at status.
    if (old_path.is_string()) {
      // substr and length count characters, so the comparison and the cut agree on any text.
      changed = conn.execute(
          "UPDATE files SET path = ? || substr(path, length(?) + 1)"
          " WHERE drive_id = ? AND substr(path, 1, length(?)) = ?",
          {new_mount_path, old_path, drive_id, old_path, old_path});
    }
    conn.execute("UPDATE drives SET mount_path = ? WHERE id = ?", {new_mount_path, drive_id});
    // The only commit comes after both updates, so the file paths and the drive's mount path
    // change together or not at all.
    conn.commit();
    return changed;
  } catch (...) {
    conn.rollback();
    throw;
  }
}

void record_drive_place(Connection& conn, std::int64_t drive_id, std::int64_t root_device,
                        std::int64_t root_inode, const std::optional<std::string>& path_in_volume) {
  // Here the given path stands first in COALESCE, the reverse of update_drive_identity, so a new
  // path replaces the stored one. Device and inode are overwritten on each call.
  conn.execute(
      "UPDATE drives SET root_device = ?, root_inode = ?,"
      " path_in_volume = COALESCE(?, path_in_volume) WHERE id = ?",
      {root_device, root_inode, path_in_volume ? Json(*path_in_volume) : Json(nullptr), drive_id});
  conn.commit();
}

std::vector<DrivePlace> drives_at_volume_place(Connection& conn, const std::string& volume_uuid,
                                               const std::string& path_in_volume) {
  // A comparison with NULL is not true in SQL, so drives lacking either value are left out.
  // Several drives may match, and the lowest id comes first.
  auto statement = conn.prepare(
      "SELECT id, mount_path, volume_uuid, path_in_volume FROM drives"
      " WHERE volume_uuid = ? AND path_in_volume = ? ORDER BY id");
  statement.bind(volume_uuid).bind(path_in_volume);
  std::vector<DrivePlace> out;
  for (const auto& r : statement.rows()) {
    out.push_back({r.int64(0), r.optional_text(1), r.optional_text(2), r.optional_text(3)});
  }
  return out;
}

std::vector<DrivePlace> drives_with_volume_uuid(Connection& conn) {
  // An empty uuid is treated like a missing one. The mount path and the path in the volume can
  // still be absent in the results.
  auto statement = conn.prepare(
      "SELECT id, mount_path, volume_uuid, path_in_volume FROM drives"
      " WHERE volume_uuid IS NOT NULL AND volume_uuid != '' ORDER BY id");
  std::vector<DrivePlace> out;
  for (const auto& r : statement.rows()) {
    out.push_back({r.int64(0), r.optional_text(1), r.optional_text(2), r.optional_text(3)});
  }
  return out;
}

std::optional<DriveRecord> read_drive_record(Connection& conn, std::int64_t drive_id) {
  // The subquery needs the alias because files has an id column of its own, which a bare id would
  // mean there. EXISTS can stop at the first live file instead of counting them.
  auto statement = conn.prepare(
      "SELECT volume_uuid, serial_number, volume_name, root_device, root_inode, path_in_volume,"
      " EXISTS(SELECT 1 FROM files WHERE drive_id = d.id AND status != 'removed')"
      " FROM drives d WHERE id = ?");
  statement.bind(drive_id);
  if (!statement.step()) return std::nullopt;
  const auto r = statement.row();
  return DriveRecord{r.optional_text(0),  r.optional_text(1),  r.optional_text(2),
                     r.optional_int64(3), r.optional_int64(4), r.optional_text(5),
                     r.int64(6) != 0};
}

bool drive_recorded_at(Connection& conn, const std::string& mount_path) {
  auto statement = conn.prepare("SELECT 1 FROM drives WHERE mount_path = ? LIMIT 1");
  statement.bind(mount_path);
  return statement.step();
}

// A null pointer means that there is no such column, while a column holding SQL NULL gives a
// pointer to a monostate value. The pointer leads into this record and is valid only while its
// columns stay unchanged.
const Value* ColumnRecord::find(std::string_view name) const {
  for (const auto& [column, value] : columns) {
    if (column == name) return &value;
  }
  return nullptr;
}

namespace {

// Every column of the statement's first row; nothing when it has none.
std::optional<ColumnRecord> first_record(Statement statement) {
  // The statement must already be bound. Names and values are copied into the record, which
  // outlives the statement.
  if (!statement.step()) return std::nullopt;
  const auto r = statement.row();
  ColumnRecord record;
  record.columns.reserve(static_cast<std::size_t>(r.column_count()));
  for (int i = 0; i < r.column_count(); ++i) {
    record.columns.emplace_back(std::string(r.column_name(i)), r.value(i));
  }
  return record;
}

void bind_value(Statement& statement, const Value& value) {
  // Binds by the type the value was stored with, so an id read from one row is compared unchanged
  // in the next query. NULL and blobs have bind calls of their own, and the compile-time branches
  // keep them away from the general one.
  std::visit(
      [&statement](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          statement.bind_null();
        } else if constexpr (std::is_same_v<T, Blob>) {
          statement.bind_blob(v);
        } else {
          statement.bind(v);
        }
      },
      value);
}

}  // namespace

std::optional<FileDetail> get_file_detail(Connection& conn, std::int64_t file_id) {
  auto file_statement = conn.prepare("SELECT * FROM files WHERE id = ?");
  file_statement.bind(file_id);
  auto file = first_record(std::move(file_statement));
  // The file row decides whether there is an answer at all; the parts read after it are optional.
  if (!file) return std::nullopt;
  FileDetail detail;
  detail.file = std::move(*file);
  // The row was read with SELECT *, so the column is looked up by name. A missing column or a
  // drive id that is not an integer leaves the repository empty.
  if (const Value* drive = detail.file.find("drive_id")) {
    if (const auto* id = std::get_if<std::int64_t>(drive)) {
      detail.repository = get_repository(conn, *id);
    }
  }
  auto meta_statement = conn.prepare("SELECT * FROM file_metadata WHERE file_id = ?");
  meta_statement.bind(file_id);
  detail.metadata = first_record(std::move(meta_statement));

  const Value* group = detail.file.find("duplicate_group_id");
  // Covers both a catalog without the column and a file in no group.
  if (group && !std::holds_alternative<std::monostate>(*group)) {
    FileDuplicates duplicates{*group, {}};
    // The requested file is among the members itself, since it carries the same group id. The
    // columns are read by position below, so their order matters more than their aliases.
    auto members = conn.prepare(
        "SELECT f.id AS file_id, f.path AS path, f.status AS status,"
        " f.drive_id AS repository_id,"
        " COALESCE(d.display_name, d.label, d.mount_path) AS repository_name,"
        " d.is_connected AS is_connected, d.last_seen_at AS last_seen_at"
        " FROM files f JOIN drives d ON d.id = f.drive_id"
        " WHERE f.duplicate_group_id = ? ORDER BY f.id");
    bind_value(members, *group);
    for (const auto& m : members.rows()) {
      duplicates.members.push_back({m.int64(0), m.text(1), m.text(2), m.int64(3),
                                    m.optional_text(4),
                                    derive_repository_status(truthy(m.value(5)), !m.is_null(6))});
    }
    detail.duplicates = std::move(duplicates);
  }

  // Catalogs made before previews existed lack the table; the detail is still useful without it.
  try {
    // Prepared inside the try block because SQLite reports a missing table at this point, before a
    // row is asked for. A file with no preview row is not an error: step gives false and the state
    // stays empty.
    auto state = conn.prepare(
        "SELECT state, engine, engine_version, error_category, error_message, attempted_at,"
        " completed_at, retry_count FROM preview_state WHERE file_id = ?");
    state.bind(file_id);
    if (state.step()) {
      const auto r = state.row();
      detail.preview_state = FilePreviewState{
          r.text(0),          r.optional_text(1), r.optional_int64(2), r.optional_text(3),
          r.optional_text(4), r.optional_text(5), r.optional_text(6),  r.int64(7)};
    }
  } catch (const SqliteError&) {
    // Every SqliteError ends up here, not only a missing table, so the debug entry is the one
    // trace of a failed read. Other exceptions still reach the caller.
    util::log_swallowed_failure(logging::get_logger(), "file detail preview state read",
                                "no preview state", logging::Level::DEBUG);
    detail.preview_state.reset();
  }
  return detail;
}

}  // namespace lumatrove::db

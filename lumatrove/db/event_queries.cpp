// Catalog reads of the reconstructed events.
#include "lumatrove/db/event_queries.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <sqlite3.h>

#include "lumatrove/db/place_label.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {

namespace {

std::optional<std::int64_t> int_or_none(const Row& row, const char* key) {
  const Json& v = row[key];
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  return std::nullopt;
}

// An integer column as int_or_none reads it: a real is cut to its whole part.
std::optional<std::int64_t> cursor_int(const RowCursor& row, int column) {
  if (const auto v = row.integer(column)) return v;
  if (const auto v = row.number(column)) return static_cast<std::int64_t>(*v);
  return std::nullopt;
}

std::optional<std::string> text_or_none(const Row& row, const char* key) {
  const Json& v = row[key];
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::int64_t int_of(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // Sums of real columns: kept to micro-degrees, enough for a change to show.
  if (v.is_number()) return static_cast<std::int64_t>(std::llround(v.get<double>() * 1e6));
  return 0;
}

// The place label of a row's two place columns.
std::string place_label_of(const RowCursor& row, int place_column, int location_column) {
  const auto place = row.text(place_column);
  const auto location = row.text(location_column);
  if (!place && !location) return "";
  return place_label_of_texts(place ? std::string(*place) : std::string(),
                              location ? std::string(*location) : std::string());
}

// The newest dated files in the statement's own order: the form that holds for any stored value,
// taken when a time or scan id is not a whole number.
std::vector<DatedFile> newest_dated_files_in_order(Connection& conn, std::int64_t limit) {
  std::vector<DatedFile> out;
  conn.for_each_cursor(
      "SELECT f.id AS id, COALESCE(f.modified_at, s.started_at) AS eff, f.drive_id AS drive_id,"
      " f.mime_type AS mime_type, f.duplicate_group_id AS duplicate_group_id,"
      " m.gps_lat AS gps_lat, m.gps_lon AS gps_lon, m.gps_location AS gps_location,"
      " m.location_place AS location_place"
      " FROM files f LEFT JOIN scans s ON s.id = f.scan_id"
      " LEFT JOIN file_metadata m ON m.file_id = f.id"
      " WHERE f.status != 'removed' AND COALESCE(f.modified_at, s.started_at) IS NOT NULL"
      " ORDER BY eff DESC, f.id DESC LIMIT ?",
      {limit}, [&](const RowCursor& row) {
        DatedFile file;
        file.file_id = cursor_int(row, 0).value_or(0);
        file.eff = cursor_int(row, 1).value_or(0);
        file.drive_id = cursor_int(row, 2);
        if (const auto mime = row.text(3)) file.mime_type = std::string(*mime);
        file.duplicate_group_id = cursor_int(row, 4);
        file.gps_lat = row.number(5);
        file.gps_lon = row.number(6);
        file.place_label = place_label_of(row, 8, 7);
        out.push_back(std::move(file));
      });
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<std::int64_t> value_int(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      return sqlite3_value_int64(value);
    case SQLITE_FLOAT:
      return static_cast<std::int64_t>(sqlite3_value_double(value));
    default:
      return std::nullopt;
  }
}

std::optional<double> value_number(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      return static_cast<double>(sqlite3_value_int64(value));
    case SQLITE_FLOAT:
      return sqlite3_value_double(value);
    default:
      return std::nullopt;
  }
}

std::string value_text(sqlite3_value* value) {
  if (sqlite3_value_type(value) != SQLITE_TEXT) return {};
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return std::string(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

// One file's place as its metadata row gives it.
struct GatheredPlace {
  std::int64_t file_id = 0;
  std::optional<double> gps_lat;
  std::optional<double> gps_lon;
  std::string place_label;
};

constexpr const char* kPlaceGatherFunction = "lumatrove_place_gather";
constexpr const char* kPlaceGatherPointer = "lumatrove_place_gather";

// What one pass of kPlaceGatherFunction fills: the places, and the label of each pair of place
// texts met so far (many files share a few places).
struct PlaceGather {
  std::vector<GatheredPlace> places;
  std::unordered_map<std::string, std::string> labels;  // gps_location, NUL, location_place
};

// lumatrove_place_gather(gather, file_id, gps_lat, gps_lon, gps_location, location_place):
// appends the row's place (its columns read as a cursor reads them) to the gathering and gives 1.
void place_gather(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  sqlite3_result_int(ctx, 1);
  auto* gather =
      argc == 6 ? static_cast<PlaceGather*>(sqlite3_value_pointer(argv[0], kPlaceGatherPointer))
                : nullptr;
  if (!gather) {
    sqlite3_result_error(ctx, "lumatrove_place_gather: no gathering given", -1);
    return;
  }
  if (sqlite3_value_type(argv[1]) != SQLITE_INTEGER) return;
  GatheredPlace& place = gather->places.emplace_back();
  place.file_id = sqlite3_value_int64(argv[1]);
  place.gps_lat = value_number(argv[2]);
  place.gps_lon = value_number(argv[3]);
  std::string texts = value_text(argv[4]);
  const std::size_t location_size = texts.size();
  texts += '\0';
  texts += value_text(argv[5]);
  if (texts.size() == 1) return;
  auto it = gather->labels.find(texts);
  if (it == gather->labels.end()) {
    std::string label =
        place_label_of_texts(texts.substr(location_size + 1), texts.substr(0, location_size));
    it = gather->labels.emplace(std::move(texts), std::move(label)).first;
  }
  place.place_label = it->second;
}

// The places of the files whose metadata holds one, found by file id: through a table by id when
// the ids lie close together, else by halving.
class PlaceTable {
 public:
  explicit PlaceTable(Connection& conn) {
    PlaceGather gather;
    // Rows without any place leave a file as it is.
    conn.run_with_pointer(std::string("SELECT sum(kept) FROM (SELECT ") + kPlaceGatherFunction +
                              "(?1, file_id, gps_lat, gps_lon, gps_location, location_place)"
                              " AS kept FROM file_metadata WHERE gps_lat IS NOT NULL"
                              " OR gps_lon IS NOT NULL OR gps_location IS NOT NULL"
                              " OR location_place IS NOT NULL)",
                          {}, &gather, kPlaceGatherPointer);
    places_ = std::move(gather.places);
    const auto by_file = [](const GatheredPlace& a, const GatheredPlace& b) {
      return a.file_id < b.file_id;
    };
    if (!std::is_sorted(places_.begin(), places_.end(), by_file)) {
      std::sort(places_.begin(), places_.end(), by_file);
    }
    if (places_.empty()) return;
    low_ = places_.front().file_id;
    const std::uint64_t span = static_cast<std::uint64_t>(places_.back().file_id) -
                               static_cast<std::uint64_t>(low_);
    if (span < 4 * static_cast<std::uint64_t>(places_.size()) + 1024) {
      slot_.assign(static_cast<std::size_t>(span) + 1, 0);
      for (std::size_t i = 0; i < places_.size(); ++i) {
        slot_[offset(places_[i].file_id)] = static_cast<std::uint32_t>(i + 1);
      }
    }
  }

  // The file's place, if its metadata holds one.
  void fill(DatedFile& file) const {
    const GatheredPlace* place = find(file.file_id);
    if (!place) return;
    file.gps_lat = place->gps_lat;
    file.gps_lon = place->gps_lon;
    file.place_label = place->place_label;
  }

 private:
  std::size_t offset(std::int64_t id) const {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(id) -
                                    static_cast<std::uint64_t>(low_));
  }
  const GatheredPlace* find(std::int64_t id) const {
    if (places_.empty() || id < low_ || id > places_.back().file_id) return nullptr;
    if (!slot_.empty()) {
      const std::uint32_t at = slot_[offset(id)];
      return at == 0 ? nullptr : &places_[at - 1];
    }
    const auto it = std::lower_bound(
        places_.begin(), places_.end(), id,
        [](const GatheredPlace& p, std::int64_t wanted) { return p.file_id < wanted; });
    return it != places_.end() && it->file_id == id ? &*it : nullptr;
  }

  std::vector<GatheredPlace> places_;  // by file id
  std::int64_t low_ = 0;
  std::vector<std::uint32_t> slot_;  // by id - low_: the place's index + 1, 0 for none
};

// What one pass of kDatedGatherFunction fills: the dated files in the statement's order with
// their places, or `whole` false once a time is not a whole number. Given `undated` (oldest
// first), a pass over the dated files oldest first lays each undated file in before the first
// dated file newer than it.
struct DatedGather {
  std::vector<DatedFile>* files = nullptr;
  const PlaceTable* places = nullptr;
  std::vector<DatedFile>* undated = nullptr;
  bool oldest_first = false;  // the order the statement hands the dated files over in
  bool whole = true;
  bool ordered = true;  // no dated file came out of that order
  std::vector<std::size_t> ties;  // where a file shares its time with the one before it
  bool any_dated = false;
  std::int64_t last_dated = 0;
  std::size_t next_undated = 0;

  // A new last file, at the time given; the caller fills in the rest.
  DatedFile& append(std::int64_t eff) {
    if (!files->empty() && files->back().eff == eff) ties.push_back(files->size());
    DatedFile& file = files->emplace_back();
    file.eff = eff;
    return file;
  }
  // Lays in the undated files older than `eff` (all that are left without one).
  void lay_in_undated(std::optional<std::int64_t> eff) {
    if (!undated) return;
    while (next_undated < undated->size() && (!eff || (*undated)[next_undated].eff < *eff)) {
      DatedFile& from = (*undated)[next_undated++];
      append(from.eff) = std::move(from);
    }
  }
};

constexpr const char* kDatedGatherFunction = "lumatrove_dated_gather";
constexpr const char* kDatedGatherPointer = "lumatrove_dated_gather";

// lumatrove_dated_gather(gather, id, modified_at, drive_id, mime_type, duplicate_group_id):
// appends the row's file to the gathering (its columns read as a cursor reads them) and gives 1.
// The values are read inside the statement, so a pass over many rows neither hands each row
// back nor reads its columns one call at a time.
void dated_gather(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  sqlite3_result_int(ctx, 1);
  auto* gather =
      argc == 6 ? static_cast<DatedGather*>(sqlite3_value_pointer(argv[0], kDatedGatherPointer))
                : nullptr;
  if (!gather || !gather->files || !gather->places) {
    sqlite3_result_error(ctx, "lumatrove_dated_gather: no gathering given", -1);
    return;
  }
  if (!gather->whole) return;
  if (sqlite3_value_type(argv[2]) != SQLITE_INTEGER) {
    gather->whole = false;
    return;
  }
  const std::int64_t eff = sqlite3_value_int64(argv[2]);
  if (gather->any_dated &&
      (gather->oldest_first ? eff < gather->last_dated : eff > gather->last_dated)) {
    gather->ordered = false;
  }
  gather->any_dated = true;
  gather->last_dated = eff;
  gather->lay_in_undated(eff);
  DatedFile& file = gather->append(eff);
  file.file_id = value_int(argv[1]).value_or(0);
  file.drive_id = value_int(argv[3]);
  if (sqlite3_value_type(argv[4]) == SQLITE_TEXT) file.mime_type = value_text(argv[4]);
  file.duplicate_group_id = value_int(argv[5]);
  gather->places->fill(file);
}

// Sorts each run of files sharing a time by id, ascending or descending; `ties` (ascending)
// holds a place inside each such run.
void order_ties(std::vector<DatedFile>& files, const std::vector<std::size_t>& ties,
                bool ascending) {
  std::size_t done = 0;  // the runs before this are sorted
  for (const std::size_t at : ties) {
    if (at < done || at >= files.size()) continue;
    const std::int64_t eff = files[at].eff;
    std::size_t begin = at;
    while (begin > 0 && files[begin - 1].eff == eff) --begin;
    std::size_t end = at + 1;
    while (end < files.size() && files[end].eff == eff) ++end;
    std::sort(files.begin() + static_cast<std::ptrdiff_t>(begin),
              files.begin() + static_cast<std::ptrdiff_t>(end),
              [ascending](const DatedFile& a, const DatedFile& b) {
                return ascending ? a.file_id < b.file_id : a.file_id > b.file_id;
              });
    done = end;
  }
}

bool older(const DatedFile& a, const DatedFile& b) {
  return a.eff != b.eff ? a.eff < b.eff : a.file_id < b.file_id;
}

}  // namespace

bool register_dated_gather(sqlite3* db) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
  return sqlite3_create_function_v2(db, kDatedGatherFunction, 6, kFlags, nullptr, dated_gather,
                                    nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_create_function_v2(db, kPlaceGatherFunction, 6, kFlags, nullptr, place_gather,
                                    nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::vector<DatedFile> newest_dated_files(Connection& conn, std::int64_t limit) {
  if (limit <= 0) return {};
  // The dated files come from the index of modified times (narrow entries already in time
  // order), the undated ones apart with their scans' starts. A time or scan id that is not a
  // whole number sends the read to the one ordered statement, which orders any stored value.
  std::unordered_map<std::int64_t, std::int64_t> starts;
  bool whole = true;
  conn.for_each_cursor("SELECT id, started_at FROM scans", {}, [&](const RowCursor& row) {
    if (row.is_null(1)) return;
    const auto id = row.integer(0);
    const auto start = row.integer(1);
    if (id && start) {
      starts.emplace(*id, *start);
    } else {
      whole = false;
    }
  });
  if (!whole) return newest_dated_files_in_order(conn, limit);
  const auto keep = static_cast<std::size_t>(limit);
  const PlaceTable places(conn);
  std::vector<DatedFile> undated;
  conn.for_each_cursor(
      "SELECT id, scan_id, drive_id, mime_type, duplicate_group_id FROM files"
      " WHERE modified_at IS NULL AND status != 'removed'",
      {}, [&](const RowCursor& row) {
        if (!whole) return;
        const auto scan = row.integer(1);
        if (!scan) {
          if (!row.is_null(1)) whole = false;
          return;
        }
        const auto it = starts.find(*scan);
        if (it == starts.end()) return;
        DatedFile file;
        file.file_id = row.integer(0).value_or(0);
        file.eff = it->second;
        file.drive_id = cursor_int(row, 2);
        if (const auto mime = row.text(3)) file.mime_type = std::string(*mime);
        file.duplicate_group_id = cursor_int(row, 4);
        places.fill(file);
        undated.push_back(std::move(file));
      });
  if (!whole) return newest_dated_files_in_order(conn, limit);
  const auto newer = [](const DatedFile& a, const DatedFile& b) { return older(b, a); };
  if (undated.size() > keep) {
    std::nth_element(undated.begin(), undated.begin() + static_cast<std::ptrdiff_t>(keep),
                     undated.end(), newer);
    undated.resize(keep);
  }

  std::vector<DatedFile> dated;
  // `limited`: `where` ends in a limit, so the rows are taken through a subquery (which hands
  // each row on once more); without one the sum runs over the rows themselves.
  const auto read_dated = [&](DatedGather& gather, const std::string& where, Params params,
                              bool limited) {
    // The gathering is bound after the parameters of `where`.
    const std::string at = "?" + std::to_string(params.size() + 1);
    const std::string gathered = std::string(kDatedGatherFunction) + "(" + at +
                                 ", id, modified_at, drive_id, mime_type, duplicate_group_id)";
    const std::string sql =
        limited ? "SELECT sum(kept) FROM (SELECT " + gathered + " AS kept FROM files WHERE " +
                      where + ")"
                : "SELECT sum(" + gathered + ") FROM files WHERE " + where;
    conn.run_with_pointer(sql, std::move(params), &gather, kDatedGatherPointer);
  };

  // When the live dated files (as the per-month totals count them) and the undated ones fit in
  // the limit, every one of them is read, oldest first, with the undated laid in as they come:
  // nothing to cut, turn round or merge. The totals only choose the way: more files than they
  // said are found by the count, and the read taken again the other way.
  const std::int64_t counted = [&] {
    const Json total = conn.scalar("SELECT COALESCE(SUM(file_count), 0) FROM live_month_totals");
    return total.is_number_integer() ? total.get<std::int64_t>() : limit + 1;
  }();
  if (counted >= 0 && static_cast<std::size_t>(counted) + undated.size() <= keep) {
    std::sort(undated.begin(), undated.end(), older);
    const std::size_t expected = static_cast<std::size_t>(counted) + undated.size();
    dated.reserve(std::min<std::size_t>(expected, 1 << 20));
    DatedGather gather{&dated, &places, &undated, true};
    read_dated(gather, "modified_at IS NOT NULL AND status != 'removed'", {}, false);
    gather.lay_in_undated(std::nullopt);
    if (!gather.whole) return newest_dated_files_in_order(conn, limit);
    if (gather.ordered && dated.size() <= keep) {
      order_ties(dated, gather.ties, true);
      return dated;
    }
    // Another plan's order, or more files than the totals said: read the ordered statement.
    return newest_dated_files_in_order(conn, limit);
  }

  // Pages of the reserve that no file reaches are never touched.
  dated.reserve(std::min<std::size_t>(keep, 1 << 20));
  DatedGather gather{&dated, &places};
  read_dated(gather,
             "modified_at IS NOT NULL AND status != 'removed' ORDER BY modified_at DESC LIMIT ?1",
             {limit}, true);
  // A plan that computes the rows before ordering them (no index of modified times) hands them
  // over in another order, and more of them: the ordered statement is read instead.
  if (!gather.ordered || dated.size() > keep) return newest_dated_files_in_order(conn, limit);
  if (gather.whole && dated.size() == keep) {
    // Files sharing the oldest time kept may go on past the limit: all of them are read, and
    // the highest ids are kept below.
    const std::int64_t last = dated.back().eff;
    while (!dated.empty() && dated.back().eff == last) dated.pop_back();
    while (!gather.ties.empty() && gather.ties.back() >= dated.size()) gather.ties.pop_back();
    read_dated(gather, "modified_at = ?1 AND status != 'removed'", {last}, false);
  }
  if (!gather.whole) return newest_dated_files_in_order(conn, limit);
  // Equal times: the highest id first.
  order_ties(dated, gather.ties, false);
  std::sort(undated.begin(), undated.end(), newer);
  // Both lists newest first: how many of each are among the newest `limit`, then those merged
  // oldest first in the dated files' own storage (each file moves at most once).
  std::size_t from_dated = 0;
  std::size_t from_undated = 0;
  while (from_dated + from_undated < keep &&
         (from_dated < dated.size() || from_undated < undated.size())) {
    if (from_undated == undated.size() ||
        (from_dated < dated.size() && newer(dated[from_dated], undated[from_undated]))) {
      ++from_dated;
    } else {
      ++from_undated;
    }
  }
  std::vector<DatedFile> out = std::move(dated);
  out.resize(from_dated);
  std::reverse(out.begin(), out.end());
  out.resize(from_dated + from_undated);
  for (std::size_t k = out.size(), i = from_dated, u = 0; u < from_undated;) {
    // The newest left of either list goes to the last free place.
    if (i > 0 && older(undated[u], out[i - 1])) {
      out[--k] = std::move(out[--i]);
    } else {
      out[--k] = std::move(undated[u++]);
    }
  }
  return out;
}

std::map<std::int64_t, EventFileFacts> event_file_facts(Connection& conn,
                                                        const std::vector<std::int64_t>& file_ids) {
  std::vector<std::int64_t> ids = file_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<std::int64_t, EventFileFacts> out;
  for (std::size_t start = 0; start < ids.size(); start += kEventIdChunk) {
    const std::size_t end = std::min(ids.size(), start + kEventIdChunk);
    std::string sql =
        "SELECT f.id AS id, f.filename AS filename, f.path AS path, f.mime_type AS mime_type,"
        " COALESCE(f.modified_at, s.started_at) AS eff"
        " FROM files f LEFT JOIN scans s ON s.id = f.scan_id WHERE f.id IN (";
    Params params;
    params.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ",?";
      params.emplace_back(ids[i]);
    }
    sql += ")";
    conn.for_each(sql, params, [&](const Row& row) {
      EventFileFacts facts;
      facts.filename = text_or_none(row, "filename").value_or("");
      facts.path = text_or_none(row, "path").value_or("");
      facts.mime_type = text_or_none(row, "mime_type");
      facts.eff = int_or_none(row, "eff");
      out.emplace(int_or_none(row, "id").value_or(0), std::move(facts));
    });
  }
  return out;
}

namespace {

// The change counter's table and the triggers that raise it (see the catalog's migrations).
constexpr std::array<const char*, 10> kChangeCounterParts = {
    "event_source_changes",           "files_event_source_insert",
    "files_event_source_delete",      "files_event_source_update",
    "scans_event_source_insert",      "scans_event_source_delete",
    "scans_event_source_update",      "file_metadata_event_source_insert",
    "file_metadata_event_source_delete", "file_metadata_event_source_update"};

// The counter with the schema's version, when the counter and all its triggers are there: a
// table made again loses its triggers (and the copy of its rows raises nothing), and any such
// change moves the version.
std::optional<EventCatalogStamp> counted_stamp(Connection& conn) {
  std::string sql =
      "SELECT COUNT(*) FROM sqlite_schema WHERE (type = 'table' AND name = ?)"
      " OR (type = 'trigger' AND name IN (" + placeholders(kChangeCounterParts.size() - 1) + "))";
  Params names;
  for (const char* name : kChangeCounterParts) names.emplace_back(name);
  const Json present = conn.scalar(sql, names);
  if (!present.is_number_integer() ||
      present.get<std::size_t>() != kChangeCounterParts.size()) {
    return std::nullopt;
  }
  const Json changes = conn.scalar("SELECT changes FROM event_source_changes WHERE id = 1");
  const Json version = conn.scalar("PRAGMA schema_version");
  if (!changes.is_number_integer() || !version.is_number_integer()) return std::nullopt;
  // -1 first: no count of the summed form below.
  EventCatalogStamp stamp{};
  stamp[0] = -1;
  stamp[1] = changes.get<std::int64_t>();
  stamp[2] = version.get<std::int64_t>();
  return stamp;
}

}  // namespace

EventCatalogStamp event_catalog_stamp(Connection& conn) {
  if (const auto counted = counted_stamp(conn)) return *counted;
  // A catalog without the counter (not yet migrated, or a table made again without its
  // triggers): sums over every row. Weighted sums (each term below 2^32) catch a value moving between two rows, which plain
  // sums and counts would miss.
  const auto files = conn.query_one(
      "SELECT COUNT(*) AS n, COALESCE(MAX(id), 0) AS top,"
      " COALESCE(SUM(COALESCE(modified_at, 0)), 0) AS mtimes,"
      " COALESCE(SUM((id % 65521) * (COALESCE(modified_at, 0) % 65521)), 0) AS weighted,"
      " COALESCE(SUM(scan_id), 0) AS scans, COALESCE(SUM(drive_id), 0) AS drives,"
      " COALESCE(SUM(COALESCE(duplicate_group_id, 0) * (id % 65521)), 0) AS groups,"
      " COALESCE(SUM(status = 'removed'), 0) AS removed,"
      " COALESCE(SUM(length(path) + length(COALESCE(mime_type, ''))), 0) AS texts"
      " FROM files");
  const auto scans = conn.query_one(
      "SELECT COUNT(*) AS n, COALESCE(SUM(started_at), 0) AS starts FROM scans");
  const auto meta = conn.query_one(
      "SELECT COUNT(*) AS n, TOTAL(gps_lat) + TOTAL(gps_lon) AS coords,"
      " COALESCE(SUM((file_id % 65521) * (length(COALESCE(gps_location, '')) + 1)), 0)"
      " + COALESCE(SUM((file_id % 65521) * length(COALESCE(location_place, ''))), 0) AS places"
      " FROM file_metadata");
  const auto groups = conn.query_one(
      "SELECT COUNT(*) AS n, COALESCE(MAX(updated_at), 0) AS newest FROM duplicate_groups");
  return {int_of((*files)["n"]),      int_of((*files)["top"]),    int_of((*files)["mtimes"]),
          int_of((*files)["weighted"]), int_of((*files)["scans"]), int_of((*files)["drives"]),
          int_of((*files)["groups"]), int_of((*files)["removed"]), int_of((*files)["texts"]),
          int_of((*scans)["n"]),      int_of((*scans)["starts"]), int_of((*meta)["n"]),
          int_of((*meta)["coords"]),  int_of((*meta)["places"]),  int_of((*groups)["n"]),
          int_of((*groups)["newest"])};
}

}  // namespace lumatrove::db

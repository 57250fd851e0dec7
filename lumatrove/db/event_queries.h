// Catalog reads of the reconstructed events: the dated files they are cut from, the facts of the
// files one event lists, and the stamp that tells when a reconstruction is out of date.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"

struct sqlite3;

namespace lumatrove::db {

// Ids per IN (...) list of one statement: below SQLite's parameter limit.
inline constexpr std::size_t kEventIdChunk = 900;

// One file that is not removed and has an effective date (its modification time, else the start
// of the scan that found it; epoch seconds).
struct DatedFile {
  std::int64_t file_id = 0;
  std::int64_t eff = 0;
  std::optional<std::int64_t> drive_id;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> duplicate_group_id;
  std::optional<double> gps_lat;
  std::optional<double> gps_lon;
  std::string place_label;  // place_label of its metadata; "" without one
};

// Adds the function newest_dated_files reads the dated files through; false when SQLite refuses.
bool register_dated_gather(sqlite3* db);

// The newest `limit` dated files (by effective date, then id), given back oldest first; their
// paths are not read (most rows' longest column): event_file_facts has them. Read only; throws
// SqliteError.
std::vector<DatedFile> newest_dated_files(Connection& conn, std::int64_t limit);

// What an event lists of one of its files.
struct EventFileFacts {
  std::string filename;
  std::string path;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> eff;
};
// The facts of the files among `file_ids` that exist, by id; one statement per kEventIdChunk
// ids. Read only; throws SqliteError.
std::map<std::int64_t, EventFileFacts> event_file_facts(Connection& conn,
                                                        const std::vector<std::int64_t>& file_ids);

// A value that changes whenever anything a reconstruction reads changes: the catalog's counter of
// such changes (kept by triggers in every writing transaction) with the schema's version, or,
// where the counter or one of its triggers is missing, sums over the files, their scans, their
// metadata and the duplicate groups. Read only; throws SqliteError.
using EventCatalogStamp = std::array<std::int64_t, 16>;
EventCatalogStamp event_catalog_stamp(Connection& conn);

}  // namespace lumatrove::db

/*
 * Judges catalog rows held as JSON: whether a row's file is back on disk, and whether another row
 * describes the same file. Both paths read columns through the same small readers, which turn a
 * missing, null or wrongly typed member into an absent value instead of throwing. The repair
 * deletes at most an offline preview record, while the relink search is a pure comparison that
 * leaves acting on its verdict to the caller.
 */
#include "lumatrove/preview/location_repair.h"

#include "lumatrove/util/logging_setup.h"
#include "lumatrove/preview/repair.h"
#include "lumatrove/util/log_failure.h"

namespace lumatrove::preview::location_repair {
namespace {

// The shared static null lets a reference be returned even when the row is no object or lacks the
// member. A found member is referenced inside the row, so the row must outlive the result.
const Json& member(const Row& row, const char* name) {
  static const Json null_value = nullptr;
  if (!row.is_object()) return null_value;
  const auto it = row.find(name);
  return it == row.end() ? null_value : *it;
}

// Floating-point values are accepted and lose their fraction, so 12.9 reads as 12. Strings and
// booleans read as absent.
std::optional<std::int64_t> whole(const Row& row, const char* name) {
  const Json& value = member(row, name);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return std::nullopt;
}

std::optional<std::string> text(const Row& row, const char* name) {
  const Json& value = member(row, name);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The fallback also applies when "file_id" is present but null or not a number.
std::optional<std::int64_t> row_id(const Row& row) {
  if (auto id = whole(row, "file_id")) return id;
  return whole(row, "id");
}

bool partial(const Row& row) {
  const Json& value = member(row, "is_partial_hash");
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  return false;
}

// The facts the evidence rule compares; a missing or null member reads as absent.
struct Identity {
  std::optional<std::int64_t> drive_id;
  std::optional<std::int64_t> id;
  std::optional<std::string> blake3;
  bool partial_hash = false;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> modified_at;
  std::optional<std::int64_t> inode;
};

Identity identity_of(const Row& row) {
  Identity out;
  out.drive_id = whole(row, "drive_id");
  out.id = row_id(row);
  out.blake3 = text(row, "blake3");
  // An empty hash must become absent, or two rows without a hash would compare equal and pass as
  // identical content.
  if (out.blake3 && out.blake3->empty()) out.blake3.reset();
  out.partial_hash = partial(row);
  out.size = whole(row, "size_bytes");
  out.modified_at = whole(row, "modified_at");
  out.inode = whole(row, "inode");
  return out;
}

}  // namespace

std::string_view to_string(RepairOutcome outcome) {
  switch (outcome) {
    case RepairOutcome::confirmed_online:
      return "confirmed_online";
    case RepairOutcome::still_missing:
      return "still_missing";
    case RepairOutcome::relinked:
      return "relinked";
  }
  return "still_missing";
}

std::string_view to_string(Evidence evidence) {
  switch (evidence) {
    case Evidence::blake3:
      return "blake3";
    case Evidence::inode_size_mtime:
      return "inode_size_mtime";
    case Evidence::none:
      return "none";
  }
  return "none";
}

RepairOutcome repair_record(db::Connection& conn, const Row& row) {
  const auto path = text(row, "path");
  const auto id = row_id(row);
  if (!path || path->empty() || !id) return RepairOutcome::still_missing;
  if (!source_file_exists(*path)) return RepairOutcome::still_missing;
  // Only an "offline" record is the drive's absence; "failed" and "available" rows are outcomes
  // of real attempts that a returning drive says nothing about.
  try {
    conn.execute("DELETE FROM preview_state WHERE file_id = ? AND state = 'offline'", {*id});
  } catch (const db::SqliteError&) {
    // The file has already been found on disk, so a failed delete is only logged and the outcome
    // is still confirmed_online.
    util::log_swallowed_failure(logging::named_logger("lumatrove.preview.location_repair"),
                                "offline record removal", "the record stays offline");
  }
  return RepairOutcome::confirmed_online;
}

RelinkVerdict find_safe_relink_candidate(const Row& record_row,
                                         const std::vector<Row>& candidate_rows) {
  const Identity record = identity_of(record_row);
  // Candidate order decides: an inode match in the first row wins over a hash match in the second.
  for (const Row& row : candidate_rows) {
    const Identity candidate = identity_of(row);
    if (record.id && candidate.id && *record.id == *candidate.id) continue;
    if (record.drive_id != candidate.drive_id) continue;
    // A partial hash on either side rules out this test, but the row can still match on the inode
    // test below.
    if (record.blake3 && candidate.blake3 && *record.blake3 == *candidate.blake3 &&
        !record.partial_hash && !candidate.partial_hash) {
      return {true, Evidence::blake3, candidate.id,
              "content hash matches an existing catalog record"};
    }
    // Size and time are checked for presence because two empty optionals compare equal; without
    // that, rows lacking both would match on inode alone.
    if (record.inode && candidate.inode && *record.inode == *candidate.inode && record.size &&
        record.size == candidate.size && record.modified_at &&
        record.modified_at == candidate.modified_at) {
      return {true, Evidence::inode_size_mtime, candidate.id,
              "file identity, size and timestamp all match"};
    }
  }
  return {false, Evidence::none, std::nullopt,
          "no candidate carries stable evidence of being the same file; a matching filename is "
          "not evidence"};
}

}  // namespace lumatrove::preview::location_repair

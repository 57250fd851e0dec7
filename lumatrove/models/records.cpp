// Event kinds' value texts, the event's JSON form and the stage-to-stage record copies.
#include "lumatrove/models/records.h"

#include <cstdint>
#include <utility>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/text.h"

namespace lumatrove::models {
namespace {

// Indexed by the enumerator; kept in declaration order.
constexpr std::array<std::string_view, kEventTypes.size()> kEventTypeValues = {
    "file_found",        "file_extracted",      "file_unchanged",  "file_modified",
    "file_missing",      "file_vision_indexed", "duplicate_found", "insight",
    "stage_change",      "scan_stats",          "error",           "drive_disconnected",
    "drive_reconnected", "scan_paused",         "scan_resumed",    "scan_stopped",
    "scan_complete",
};

// Tests presence, not value: a latitude of 0.0 or an empty text is still written, while an absent
// field gets no key at all rather than a null.
template <typename T>
void put(Row& row, const char* name, const std::optional<T>& value) {
  if (value) row[name] = *value;
}

}  // namespace

// A direct index, so `type` must be a declared enumerator and the enumerators must keep running
// from 0 without gaps.
std::string_view to_string(EventType type) noexcept {
  return kEventTypeValues[static_cast<std::size_t>(type)];
}

EventType parse_event_type(std::string_view value) {
  // The position links both tables: "stage_change" is found at index 8, and kEventTypes[8] is
  // SCAN_STAGE_CHANGE. A kind added to only one list would shift or blank the others; too few
  // texts still compile and leave empty ones at the end.
  for (std::size_t i = 0; i < kEventTypeValues.size(); ++i) {
    if (kEventTypeValues[i] == value) return kEventTypes[i];
  }
  throw ValueError(util::py_repr(value) + " is not a valid EventType");
}

// The timestamp is not set here: the member's default initializer reads the clock when `event` is
// created.
ScanEvent ScanEvent::make(EventType type, std::int64_t scan_id, std::int64_t drive_id) {
  ScanEvent event;
  event.event_type = type;
  event.scan_id = scan_id;
  event.drive_id = drive_id;
  return event;
}

// The first four members are written for every kind. The order of the statements gives the order
// of the output, and a field added to ScanEvent stays out of the JSON until it gets its own line
// here.
Row to_json(const ScanEvent& e) {
  Row row = Row::object();
  row["event_type"] = std::string(to_string(e.event_type));
  row["scan_id"] = e.scan_id;
  row["drive_id"] = e.drive_id;
  row["timestamp"] = e.timestamp;
  put(row, "file_id", e.file_id);
  put(row, "filename", e.filename);
  put(row, "extension", e.extension);
  put(row, "mime_type", e.mime_type);
  put(row, "size_bytes", e.size_bytes);
  put(row, "mtime", e.mtime);
  put(row, "handler", e.handler);
  put(row, "insight_text", e.insight_text);
  put(row, "insight_source", e.insight_source);
  put(row, "gps_lat", e.gps_lat);
  put(row, "gps_lon", e.gps_lon);
  put(row, "duplicate_group_id", e.duplicate_group_id);
  put(row, "duplicate_count", e.duplicate_count);
  put(row, "duplicate_classification", e.duplicate_classification);
  put(row, "duplicate_file_path", e.duplicate_file_path);
  put(row, "duplicate_match_path", e.duplicate_match_path);
  put(row, "insight_category", e.insight_category);
  put(row, "insight_headline", e.insight_headline);
  put(row, "insight_support", e.insight_support);
  put(row, "stage_from", e.stage_from);
  put(row, "stage_to", e.stage_to);
  put(row, "stats_discovered", e.stats_discovered);
  put(row, "stats_hashed", e.stats_hashed);
  put(row, "stats_extracted", e.stats_extracted);
  put(row, "stats_errored", e.stats_errored);
  put(row, "stats_duplicate_groups", e.stats_duplicate_groups);
  put(row, "error_stage", e.error_stage);
  put(row, "error_type", e.error_type);
  put(row, "error_message", e.error_message);
  put(row, "error_path", e.error_path);
  put(row, "mount_path", e.mount_path);
  return row;
}

ClassifiedRecord ClassifiedRecord::from_file_record(const FileRecord& r, std::string mime_type,
                                                    std::string handler, std::int64_t file_id) {
  ClassifiedRecord c;
  // Assigns only the FileRecord part of the new record. That includes discovered_at, so the
  // original discovery time replaces the one just taken when `c` was constructed.
  static_cast<FileRecord&>(c) = r;
  c.mime_type = std::move(mime_type);
  c.handler = std::move(handler);
  c.file_id = file_id;
  return c;
}

HashedRecord HashedRecord::from_classified(const ClassifiedRecord& r, std::string blake3,
                                           std::string sha256, bool is_partial_hash,
                                           std::int64_t hash_duration_ms) {
  HashedRecord h;
  // Copies just the CatalogedFile part that both types share. The stored digests of a
  // ClassifiedRecord are not carried over, so a caller reusing them must pass them in as
  // arguments.
  static_cast<CatalogedFile&>(h) = r;
  h.blake3 = std::move(blake3);
  h.sha256 = std::move(sha256);
  h.is_partial_hash = is_partial_hash;
  h.hash_duration_ms = hash_duration_ms;
  // Both types declare this flag themselves, outside the shared base, so the assignment above does
  // not bring it along.
  h.incremental_skip = r.incremental_skip;
  return h;
}

// HashedRecord is the direct base, so one assignment takes everything, and extracted_at is the
// only member left to fill. The time comes from the caller; no clock is read here.
ExtractedRecord ExtractedRecord::from_hashed(const HashedRecord& r, double extracted_at) {
  ExtractedRecord x;
  static_cast<HashedRecord&>(x) = r;
  x.extracted_at = extracted_at;
  return x;
}

}  // namespace lumatrove::models

namespace lumatrove::models {

namespace {

// A whole number that fits in 64 bits. The JSON library would convert a real (1e300, 2.5) or a
// larger whole number without a word, out of range undefined.
std::int64_t whole_number(const Json& value, const char* column) {
  // is_number_integer holds for signed and unsigned values alike, so the upper limit needs its own
  // test: 9223372036854775807 passes and 9223372036854775808 is refused. Negative numbers are not
  // unsigned and skip that test. A real such as 3.0 is refused even though it has no fraction.
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() &&
       value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    throw ValueError(std::string("metadata: ") + column + " is not a whole number in range");
  }
  return value.get<std::int64_t>();
}

// The three overloads are chosen by the member's type, which lets from_json treat every column
// with one call. A column of a new type needs another overload.
void read_member(const Json& value, const char* column, std::optional<std::int64_t>& into) {
  into = whole_number(value, column);
}

// Looser than the whole-number form: an integer 35 is accepted and stored as 35.0.
void read_member(const Json& value, const char* column, std::optional<double>& into) {
  if (!value.is_number()) throw ValueError(std::string("metadata: ") + column + " is not a number");
  into = value.get<double>();
}

void read_member(const Json& value, const char* column, std::optional<std::string>& into) {
  if (!value.is_string()) throw ValueError(std::string("metadata: ") + column + " is not a text");
  into = value.get<std::string>();
}

}  // namespace

// A member empty in `over` leaves this record's value alone, so merging can replace values but not
// clear them. Title "A" with author "B", merged with title "C", gives "C" and "B".
void FileMetadata::merge(const FileMetadata& over) {
  for_each_column([this, &over](const char*, auto member) {
    if (over.*member) this->*member = over.*member;
  });
}

// Visits every column, as for_each_column has no early exit. A member holding 0 or an empty text
// counts as set.
bool FileMetadata::empty() const {
  bool none = true;
  for_each_column([this, &none](const char*, auto member) { none = none && !(this->*member); });
  return none;
}

// Column names and order come from for_each_column, which from_json walks too, so a column added
// there is covered by both. A record with nothing set gives an empty object, not null.
Row FileMetadata::to_json() const {
  Row out = Row::object();
  for_each_column([this, &out](const char* column, auto member) {
    if (this->*member) out[column] = *(this->*member);
  });
  return out;
}

FileMetadata FileMetadata::from_json(const Json& columns) {
  if (!columns.is_object()) throw ValueError("metadata: not a mapping");
  FileMetadata m;
  // Walks the known columns rather than the keys received, which is why unknown keys pass
  // unnoticed. The first bad value throws, and the half-filled record is discarded.
  for_each_column([&m, &columns](const char* column, auto member) {
    const auto it = columns.find(column);
    // Null has to be sorted out before read_member, whose type checks would reject it.
    if (it != columns.end() && !it->is_null()) read_member(*it, column, m.*member);
  });
  return m;
}

}  // namespace lumatrove::models

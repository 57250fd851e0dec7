// The records that travel through a scan: per-stage file records, hash and extract results, and
// the one flat event record with its closed set of kinds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumatrove/util/json.h"
#include "lumatrove/util/time.h"

namespace lumatrove::models {

// Kinds of scan event, in declaration order. Each kind's value is its lower-case string.
enum class EventType {
  FILE_FOUND,
  FILE_EXTRACTED,
  FILE_UNCHANGED,
  FILE_MODIFIED,
  FILE_MISSING,
  FILE_VISION_INDEXED,
  DUPLICATE_FOUND,
  INSIGHT,
  SCAN_STAGE_CHANGE,
  SCAN_STATS,
  ERROR,
  DRIVE_DISCONNECTED,
  DRIVE_RECONNECTED,
  SCAN_PAUSED,
  SCAN_RESUMED,
  SCAN_STOPPED,
  SCAN_COMPLETE,
};

// Every kind in declaration order.
inline constexpr std::array<EventType, 17> kEventTypes = {
    EventType::FILE_FOUND,        EventType::FILE_EXTRACTED, EventType::FILE_UNCHANGED,
    EventType::FILE_MODIFIED,     EventType::FILE_MISSING,   EventType::FILE_VISION_INDEXED,
    EventType::DUPLICATE_FOUND,   EventType::INSIGHT,        EventType::SCAN_STAGE_CHANGE,
    EventType::SCAN_STATS,        EventType::ERROR,          EventType::DRIVE_DISCONNECTED,
    EventType::DRIVE_RECONNECTED, EventType::SCAN_PAUSED,    EventType::SCAN_RESUMED,
    EventType::SCAN_STOPPED,      EventType::SCAN_COMPLETE,
};

// The kind's value text, e.g. "stage_change" for SCAN_STAGE_CHANGE.
std::string_view to_string(EventType type) noexcept;

// The kind whose value is exactly `value` (case-sensitive); throws ValueError for any other text.
EventType parse_event_type(std::string_view value);

// One pipeline message. Flat for every kind: fields a kind does not fill stay absent. An aggregate,
// so stages build it with designated initializers; `timestamp` is the wall clock at construction.
struct ScanEvent {
  EventType event_type = EventType::FILE_FOUND;
  std::int64_t scan_id = 0;
  std::int64_t drive_id = 0;
  double timestamp = util::epoch_now();
  std::optional<std::int64_t> file_id{};
  std::optional<std::string> filename{};
  std::optional<std::string> extension{};
  std::optional<std::string> mime_type{};
  std::optional<std::int64_t> size_bytes{};
  std::optional<double> mtime{};
  std::optional<std::string> handler{};
  std::optional<std::string> insight_text{};
  std::optional<std::string> insight_source{};
  std::optional<double> gps_lat{};
  std::optional<double> gps_lon{};
  std::optional<std::int64_t> duplicate_group_id{};
  std::optional<std::int64_t> duplicate_count{};
  std::optional<std::string> duplicate_classification{};
  std::optional<std::string> duplicate_file_path{};
  std::optional<std::string> duplicate_match_path{};
  std::optional<std::string> insight_category{};
  std::optional<std::string> insight_headline{};
  std::optional<std::string> insight_support{};
  std::optional<std::string> stage_from{};
  std::optional<std::string> stage_to{};
  std::optional<std::int64_t> stats_discovered{};
  std::optional<std::int64_t> stats_hashed{};
  std::optional<std::int64_t> stats_extracted{};
  std::optional<std::int64_t> stats_errored{};
  std::optional<std::int64_t> stats_duplicate_groups{};
  std::optional<std::string> error_stage{};
  std::optional<std::string> error_type{};
  std::optional<std::string> error_message{};
  std::optional<std::string> error_path{};
  std::optional<std::string> mount_path{};

  // An event of `type` stamped now, with every optional field absent.
  static ScanEvent make(EventType type, std::int64_t scan_id, std::int64_t drive_id);
};

// The event as a JSON object: members in field order, "event_type" as its value text, absent
// fields left out.
Row to_json(const ScanEvent& event);

// What discovery knows of one file.
struct FileRecord {
  std::string path{};       // normal (not extended-length) form
  std::string filename{};   // base name
  std::string extension{};  // lower-case with its dot; empty text when the name has none
  std::int64_t size_bytes = 0;
  double mtime = 0.0;  // epoch seconds
  double ctime = 0.0;  // change time (creation time on Windows), epoch seconds
  // File serial number; kept signed because the catalog stores 64-bit signed integers.
  std::int64_t inode = 0;
  std::int64_t drive_id = 0;
  std::int64_t scan_id = 0;
  double discovered_at = util::monotonic_now();  // monotonic seconds at construction
  // A symbolic link whose target lies outside the scanned root: recorded, but its content is never
  // read (nor fingerprinted, extracted or served).
  bool link_outside_root = false;
};

// A file with its catalog row: the FileRecord fields plus what classification decided.
struct CatalogedFile : FileRecord {
  std::string mime_type{};
  std::string handler{};
  std::int64_t file_id = 0;
};

// A classified file. The three stored-digest fields are filled only for a file recognised as
// unchanged.
struct ClassifiedRecord : CatalogedFile {
  bool incremental_skip = false;
  std::optional<std::string> blake3{};
  std::optional<std::string> sha256{};
  std::optional<bool> is_partial_hash{};

  // Copies the FileRecord and sets the given three; not skipped, no stored digests.
  static ClassifiedRecord from_file_record(const FileRecord& record, std::string mime_type,
                                           std::string handler, std::int64_t file_id);
};

// A fingerprinted file: what every extractor receives.
struct HashedRecord : CatalogedFile {
  std::string blake3{};               // lower-case hex; empty when hashing failed
  std::string sha256{};               // same rules
  bool is_partial_hash = false;       // the digests cover only the head of the file
  std::int64_t hash_duration_ms = 0;  // 0 for a reused digest
  bool incremental_skip = false;

  // Copies the cataloged file and incremental_skip; sets the four hash fields.
  static HashedRecord from_classified(const ClassifiedRecord& record, std::string blake3,
                                      std::string sha256, bool is_partial_hash,
                                      std::int64_t hash_duration_ms);
};

// An extracted file, as the extract stage passes it on.
struct ExtractedRecord : HashedRecord {
  double extracted_at = 0.0;  // wall-clock epoch seconds when passed on

  // Copies every HashedRecord field, incremental_skip included, and sets extracted_at.
  static ExtractedRecord from_hashed(const HashedRecord& record, double extracted_at);
};

// One file's hashing result.
struct HashResult {
  std::int64_t file_id = 0;
  std::string blake3{};
  std::string sha256{};
  bool is_partial = false;
  std::int64_t duration_ms = 0;
  std::optional<std::string> error{};  // absent on success

  // True exactly when no error is recorded; empty digests alone do not make a failure.
  bool success() const noexcept { return !error.has_value(); }
};

// What an extractor returns for one file. An unsupported result also counts as a success.
struct ExtractResult {
  std::int64_t file_id = 0;
  std::string handler{};
  bool success = false;
  std::int64_t duration_ms = 0;
  std::optional<std::string> error{};
  std::optional<std::string> error_type{};  // for a declined image, an image-safety value
  bool unsupported = false;
  std::optional<std::string> extracted_text{};
  std::optional<std::string> insight_text{};
  std::optional<std::string> insight_source{};
  // Keyed by the catalog's file_metadata column names; the extract stage stores from this alone.
  Row metadata = Row::object();
};

}  // namespace lumatrove::models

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

// One file's row of the catalog's file_metadata table as the extractors found it: a member per
// column (file_id aside), empty where the column stays NULL.
struct FileMetadata {
  std::optional<std::string> title{};
  std::optional<std::string> author{};
  std::optional<std::string> extracted_text{};
  std::optional<std::int64_t> word_count{};
  std::optional<std::string> language{};
  std::optional<double> confidence{};  // stored as 0.0 when empty
  std::optional<std::string> camera_make{};
  std::optional<std::string> camera_model{};
  std::optional<double> gps_lat{};
  std::optional<double> gps_lon{};
  std::optional<double> gps_altitude{};
  std::optional<std::string> gps_location{};
  std::optional<std::string> location_place{};  // the place record as JSON text
  std::optional<double> focal_length_mm{};
  std::optional<std::string> exposure_time{};
  std::optional<std::int64_t> iso{};
  std::optional<std::int64_t> photo_width{};
  std::optional<std::int64_t> photo_height{};
  std::optional<std::int64_t> duration_secs{};
  std::optional<std::string> track_title{};
  std::optional<std::string> track_artist{};
  std::optional<std::string> track_album{};
  std::optional<std::int64_t> track_year{};
  std::optional<std::string> track_genre{};
  std::optional<std::int64_t> video_width{};
  std::optional<std::int64_t> video_height{};
  std::optional<std::string> video_codec{};
  std::optional<std::int64_t> archive_member_count{};
  std::optional<std::string> archive_member_list{};
  std::optional<std::string> insight_text{};
  std::optional<std::string> insight_source{};
  std::optional<std::string> pdf_classification{};
  std::optional<std::int64_t> pdf_page_count{};
  std::optional<std::int64_t> pdf_image_page_count{};
  std::optional<std::string> thumbnail_path{};
  std::optional<std::int64_t> exif_orientation{};

  // Calls visit(column_name, pointer_to_member) for every member, in the table's column order.
  template <typename Visit>
  static void for_each_column(Visit&& visit) {
    visit("title", &FileMetadata::title);
    visit("author", &FileMetadata::author);
    visit("extracted_text", &FileMetadata::extracted_text);
    visit("word_count", &FileMetadata::word_count);
    visit("language", &FileMetadata::language);
    visit("confidence", &FileMetadata::confidence);
    visit("camera_make", &FileMetadata::camera_make);
    visit("camera_model", &FileMetadata::camera_model);
    visit("gps_lat", &FileMetadata::gps_lat);
    visit("gps_lon", &FileMetadata::gps_lon);
    visit("gps_altitude", &FileMetadata::gps_altitude);
    visit("gps_location", &FileMetadata::gps_location);
    visit("location_place", &FileMetadata::location_place);
    visit("focal_length_mm", &FileMetadata::focal_length_mm);
    visit("exposure_time", &FileMetadata::exposure_time);
    visit("iso", &FileMetadata::iso);
    visit("photo_width", &FileMetadata::photo_width);
    visit("photo_height", &FileMetadata::photo_height);
    visit("duration_secs", &FileMetadata::duration_secs);
    visit("track_title", &FileMetadata::track_title);
    visit("track_artist", &FileMetadata::track_artist);
    visit("track_album", &FileMetadata::track_album);
    visit("track_year", &FileMetadata::track_year);
    visit("track_genre", &FileMetadata::track_genre);
    visit("video_width", &FileMetadata::video_width);
    visit("video_height", &FileMetadata::video_height);
    visit("video_codec", &FileMetadata::video_codec);
    visit("archive_member_count", &FileMetadata::archive_member_count);
    visit("archive_member_list", &FileMetadata::archive_member_list);
    visit("insight_text", &FileMetadata::insight_text);
    visit("insight_source", &FileMetadata::insight_source);
    visit("pdf_classification", &FileMetadata::pdf_classification);
    visit("pdf_page_count", &FileMetadata::pdf_page_count);
    visit("pdf_image_page_count", &FileMetadata::pdf_image_page_count);
    visit("thumbnail_path", &FileMetadata::thumbnail_path);
    visit("exif_orientation", &FileMetadata::exif_orientation);
  }

  // Every member `over` has replaces this record's.
  void merge(const FileMetadata& over);
  // True when no member is set.
  bool empty() const;
  // {column: value} of the members that are set, in column order.
  Row to_json() const;
  // The record of such a mapping; null members and unknown keys are left out. Throws ValueError
  // for a value of the wrong type (a whole number out of range or with a fraction included).
  static FileMetadata from_json(const Json& columns);

  bool operator==(const FileMetadata&) const = default;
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
  // The file's metadata row; the extract stage stores from this alone.
  FileMetadata metadata{};
};

}  // namespace lumatrove::models

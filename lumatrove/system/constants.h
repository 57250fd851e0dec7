// Fixed values shared across the system: stored vocabularies, caps, file-type patterns,
// grouping thresholds and the names of system junk that a scan never records.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace lumatrove {

// Where the server listens unless told otherwise.
inline constexpr const char* DEFAULT_HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = 8765;

// Status of a `files` row.
namespace FileStatus {
inline constexpr const char* CATALOGED = "cataloged";
inline constexpr const char* HASHED = "hashed";
inline constexpr const char* EXTRACTED = "extracted";
inline constexpr const char* EMBEDDED = "embedded";
inline constexpr const char* ERROR = "error";
inline constexpr const char* IO_ERROR = "io_error";
inline constexpr const char* TIMEOUT = "timeout";
inline constexpr const char* REMOVED = "removed";
inline constexpr const char* SKIPPED = "skipped";
inline constexpr const char* UNSUPPORTED = "unsupported";
inline constexpr std::array<const char*, 10> ALL = {CATALOGED, HASHED,     EXTRACTED, EMBEDDED,
                                                    ERROR,     IO_ERROR,   TIMEOUT,   REMOVED,
                                                    SKIPPED,   UNSUPPORTED};
}  // namespace FileStatus

// The status values accepted as a status filter: all of them.
inline constexpr const auto& SEARCHABLE_FILE_STATUSES = FileStatus::ALL;

namespace ScanStatus {
inline constexpr const char* RUNNING = "running";
inline constexpr const char* PAUSED = "paused";
inline constexpr const char* COMPLETE = "complete";
inline constexpr const char* FAILED = "failed";
inline constexpr const char* PARTIAL = "partial";
inline constexpr const char* STOPPED = "stopped";
inline constexpr const char* INTERRUPTED = "interrupted";
inline constexpr std::array<const char*, 7> ALL = {RUNNING, PAUSED,  COMPLETE,   FAILED,
                                                   PARTIAL, STOPPED, INTERRUPTED};
}  // namespace ScanStatus

namespace Stage {
inline constexpr const char* DISCOVER = "discover";
inline constexpr const char* CLASSIFY = "classify";
inline constexpr const char* HASH = "hash";
inline constexpr const char* EXTRACT = "extract";
inline constexpr const char* EMBED = "embed";
inline constexpr std::array<const char*, 5> ALL = {DISCOVER, CLASSIFY, HASH, EXTRACT, EMBED};
}  // namespace Stage

namespace Handler {
inline constexpr const char* PHOTO = "photo";
inline constexpr const char* DOCUMENT = "document";
inline constexpr const char* AUDIO = "audio";
inline constexpr const char* VIDEO = "video";
inline constexpr const char* ARCHIVE = "archive";
inline constexpr const char* GENERIC = "generic";
inline constexpr const char* UNKNOWN = "unknown";
inline constexpr std::array<const char*, 7> ALL = {PHOTO,   DOCUMENT, AUDIO,  VIDEO,
                                                   ARCHIVE, GENERIC,  UNKNOWN};
}  // namespace Handler

// Worked out from a drive's connected flag and last-seen time; never stored.
namespace RepositoryStatus {
inline constexpr const char* ONLINE = "ONLINE";
inline constexpr const char* OFFLINE = "OFFLINE";
inline constexpr const char* MISSING = "MISSING";
inline constexpr std::array<const char*, 3> ALL = {ONLINE, OFFLINE, MISSING};
bool is_valid(std::string_view value);
}  // namespace RepositoryStatus

namespace RepositoryType {
inline constexpr const char* USB_DRIVE = "USB_DRIVE";
inline constexpr const char* EXTERNAL_SSD = "EXTERNAL_SSD";
inline constexpr const char* NAS = "NAS";
inline constexpr const char* NETWORK_SHARE = "NETWORK_SHARE";
inline constexpr const char* INTERNAL_DRIVE = "INTERNAL_DRIVE";
inline constexpr const char* OTHER = "OTHER";
inline constexpr std::array<const char*, 6> ALL = {USB_DRIVE,     EXTERNAL_SSD,   NAS,
                                                   NETWORK_SHARE, INTERNAL_DRIVE, OTHER};
bool is_valid(std::string_view value);
}  // namespace RepositoryType

// The error type of the photo extractor's result for an image it declines.
namespace ImageSafetyClassification {
inline constexpr const char* IMAGE_TOO_LARGE = "IMAGE_TOO_LARGE";
inline constexpr const char* IMAGE_CORRUPT = "IMAGE_CORRUPT";
inline constexpr const char* IMAGE_UNSUPPORTED = "IMAGE_UNSUPPORTED";
}  // namespace ImageSafetyClassification

// Carried in duplicate events only.
namespace DuplicateClassification {
inline constexpr const char* CATALOG_DUPLICATE = "CATALOG_DUPLICATE";
inline constexpr const char* SCAN_DUPLICATE = "SCAN_DUPLICATE";
}  // namespace DuplicateClassification

// Signals behind a timeline event, stored comma-joined without blanks.
namespace TimelineSource {
inline constexpr const char* EXIF_DATE = "exif_date";
inline constexpr const char* FOLDER_NAME = "folder_name";
inline constexpr const char* GPS_CLUSTER = "gps_cluster";
inline constexpr const char* COLLECTION = "collection";
inline constexpr const char* MANUAL = "manual";
inline constexpr std::array<const char*, 5> ALL = {EXIF_DATE, FOLDER_NAME, GPS_CLUSTER, COLLECTION,
                                                   MANUAL};
}  // namespace TimelineSource

namespace TimelineConfidence {
inline constexpr const char* HIGH = "high";
inline constexpr const char* MEDIUM = "medium";
inline constexpr const char* LOW = "low";
inline constexpr std::array<const char*, 3> ALL = {HIGH, MEDIUM, LOW};
bool is_valid(std::string_view value);
}  // namespace TimelineConfidence

// Grade of a reconstructed event; separate from TimelineConfidence and never mapped onto it.
namespace EventConfidence {
inline constexpr const char* CERTAIN = "certain";
inline constexpr const char* STRONG = "strong";
inline constexpr const char* PROBABLE = "probable";
inline constexpr const char* WEAK = "weak";
// Strongest first.
inline constexpr std::array<const char*, 4> ORDER = {CERTAIN, STRONG, PROBABLE, WEAK};
bool is_valid(std::string_view value);
}  // namespace EventConfidence

inline constexpr std::size_t MAX_INSIGHT_TEXT_LEN = 120;
inline constexpr std::size_t MAX_ERROR_MESSAGE_LEN = 500;
// Extraction attempts, in all, of a file whose extraction failed for a reason that says nothing
// about the file (it timed out, or its worker process did not start or died); after the last
// one the file is kept failed until it or the extractor version changes.
inline constexpr std::int64_t MAX_TRANSIENT_EXTRACT_ATTEMPTS = 3;
inline constexpr std::int64_t PARTIAL_HASH_SAMPLE_BYTES = 67108864;  // 64 MiB

// One broad file type of the file-type filter and the LIKE patterns of its MIME types.
struct FileTypePatterns {
  const char* key;
  std::array<const char*, 7> patterns;  // unused slots are nullptr
};

// In filter order; "other" has no patterns and means "none of the others".
inline constexpr std::array<FileTypePatterns, 6> FILE_TYPE_MIME_PATTERNS = {{
    {"document",
     {"text/%", "application/pdf", "application/msword", "application/vnd.%", "application/rtf",
      "application/x-tex", nullptr}},
    {"image", {"image/%"}},
    {"audio", {"audio/%"}},
    {"video", {"video/%"}},
    {"archive",
     {"application/zip", "application/x-tar", "application/x-gzip", "application/x-bzip%",
      "application/x-7z%", "application/x-rar%", "application/gzip"}},
    {"other", {}},
}};

inline constexpr std::array<const char*, 6> SEARCHABLE_FILE_TYPES = {
    "document", "image", "audio", "video", "archive", "other"};

// True when `mime_type` matches a LIKE pattern ("%" matches any run; case-insensitive for ASCII,
// as SQLite's LIKE is).
bool mime_matches_pattern(std::string_view mime_type, std::string_view pattern);

// The broad file type of a MIME type: the first key whose patterns match, else "other"
// (also for an empty or absent type).
const char* file_type_of_mime(std::string_view mime_type);

// Timeline grouping.
inline constexpr std::int64_t TIMELINE_DATE_GAP_HIGH_SECS = 259200;     // 3 days
inline constexpr std::int64_t TIMELINE_DATE_GAP_MEDIUM_SECS = 1209600;  // 14 days
inline constexpr int TIMELINE_MIN_FILE_COUNT = 3;
inline constexpr double TIMELINE_GPS_CLUSTER_DEGREES = 0.05;

// Event reconstruction.
inline constexpr std::int64_t EVENT_SESSION_GAP_SECS = 172800;  // 2 days
inline constexpr int EVENT_MIN_FILE_COUNT = 3;
inline constexpr double EVENT_GPS_COHERENCE = 0.5;
inline constexpr double EVENT_VISUAL_COHERENCE = 0.34;
inline constexpr double EVENT_COLLECTION_COHERENCE = 0.5;

// Names compared after lower-casing.
inline constexpr std::array<const char*, 8> SYSTEM_JUNK_FILES = {
    ".apdisk",     ".ds_store",   "thumbs.db",        ".localized",
    "desktop.ini", "ehthumbs.db", ".volumeicon.icns", "ehthumbs_vista.db"};
inline constexpr std::array<const char*, 7> SYSTEM_JUNK_DIRS = {".trashes",
                                                                ".fseventsd",
                                                                "$recycle.bin",
                                                                ".spotlight-v100",
                                                                ".temporaryitems",
                                                                ".documentrevisions-v100",
                                                                "system volume information"};

bool is_junk_file_name(std::string_view name);
bool is_junk_dir_name(std::string_view name);

// Images the vision model can read, by recorded extension (lower-case, with the dot).
inline constexpr std::array<const char*, 10> VISION_IMAGE_EXTS = {
    ".bmp", ".gif", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".heic", ".heif", ".webp"};

// True when the extension, lower-cased, is one of VISION_IMAGE_EXTS.
bool is_vision_image_ext(std::string_view extension);

}  // namespace lumatrove

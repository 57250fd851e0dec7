// Fixed values shared across the system: stored vocabularies, caps, file-type patterns,
// grouping thresholds and the names of system junk that a scan never records.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace lumatrove {

// Where the server listens unless told otherwise.
inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr int kDefaultPort = 8765;

// Status of a `files` row.
namespace FileStatus {
inline constexpr const char* kCataloged = "cataloged";
inline constexpr const char* kHashed = "hashed";
inline constexpr const char* kExtracted = "extracted";
inline constexpr const char* kEmbedded = "embedded";
inline constexpr const char* kError = "error";
inline constexpr const char* kIoError = "io_error";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kRemoved = "removed";
inline constexpr const char* kSkipped = "skipped";
inline constexpr const char* kUnsupported = "unsupported";
inline constexpr std::array<const char*, 10> kAll = {kCataloged, kHashed,     kExtracted, kEmbedded,
                                                     kError,     kIoError,    kTimeout,   kRemoved,
                                                     kSkipped,   kUnsupported};
}  // namespace FileStatus

// The status values accepted as a status filter: all of them.
inline constexpr const auto& kSearchableFileStatuses = FileStatus::kAll;

namespace ScanStatus {
inline constexpr const char* kRunning = "running";
inline constexpr const char* kPaused = "paused";
inline constexpr const char* kComplete = "complete";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kPartial = "partial";
inline constexpr const char* kStopped = "stopped";
inline constexpr const char* kInterrupted = "interrupted";
inline constexpr std::array<const char*, 7> kAll = {kRunning, kPaused,  kComplete,   kFailed,
                                                    kPartial, kStopped, kInterrupted};
}  // namespace ScanStatus

namespace Stage {
inline constexpr const char* kDiscover = "discover";
inline constexpr const char* kClassify = "classify";
inline constexpr const char* kHash = "hash";
inline constexpr const char* kExtract = "extract";
inline constexpr const char* kEmbed = "embed";
inline constexpr std::array<const char*, 5> kAll = {kDiscover, kClassify, kHash, kExtract, kEmbed};
}  // namespace Stage

namespace Handler {
inline constexpr const char* kPhoto = "photo";
inline constexpr const char* kDocument = "document";
inline constexpr const char* kAudio = "audio";
inline constexpr const char* kVideo = "video";
inline constexpr const char* kArchive = "archive";
inline constexpr const char* kGeneric = "generic";
inline constexpr const char* kUnknown = "unknown";
inline constexpr std::array<const char*, 7> kAll = {kPhoto,   kDocument, kAudio,  kVideo,
                                                    kArchive, kGeneric,  kUnknown};
}  // namespace Handler

// Worked out from a drive's connected flag and last-seen time; never stored.
namespace RepositoryStatus {
inline constexpr const char* kOnline = "ONLINE";
inline constexpr const char* kOffline = "OFFLINE";
inline constexpr const char* kMissing = "MISSING";
inline constexpr std::array<const char*, 3> kAll = {kOnline, kOffline, kMissing};
bool is_valid(std::string_view value);
}  // namespace RepositoryStatus

namespace RepositoryType {
inline constexpr const char* kUsbDrive = "USB_DRIVE";
inline constexpr const char* kExternalSsd = "EXTERNAL_SSD";
inline constexpr const char* kNas = "NAS";
inline constexpr const char* kNetworkShare = "NETWORK_SHARE";
inline constexpr const char* kInternalDrive = "INTERNAL_DRIVE";
inline constexpr const char* kOther = "OTHER";
inline constexpr std::array<const char*, 6> kAll = {kUsbDrive,     kExternalSsd,   kNas,
                                                    kNetworkShare, kInternalDrive, kOther};
bool is_valid(std::string_view value);
}  // namespace RepositoryType

// The error type of the photo extractor's result for an image it declines.
namespace ImageSafetyClassification {
inline constexpr const char* kImageTooLarge = "IMAGE_TOO_LARGE";
inline constexpr const char* kImageCorrupt = "IMAGE_CORRUPT";
inline constexpr const char* kImageUnsupported = "IMAGE_UNSUPPORTED";
}  // namespace ImageSafetyClassification

// Carried in duplicate events only.
namespace DuplicateClassification {
inline constexpr const char* kCatalogDuplicate = "CATALOG_DUPLICATE";
inline constexpr const char* kScanDuplicate = "SCAN_DUPLICATE";
}  // namespace DuplicateClassification

// Signals behind a timeline event, stored comma-joined without blanks.
namespace TimelineSource {
inline constexpr const char* kExifDate = "exif_date";
inline constexpr const char* kFolderName = "folder_name";
inline constexpr const char* kGpsCluster = "gps_cluster";
inline constexpr const char* kCollection = "collection";
inline constexpr const char* kManual = "manual";
inline constexpr std::array<const char*, 5> kAll = {kExifDate, kFolderName, kGpsCluster,
                                                    kCollection, kManual};
}  // namespace TimelineSource

namespace TimelineConfidence {
inline constexpr const char* kHigh = "high";
inline constexpr const char* kMedium = "medium";
inline constexpr const char* kLow = "low";
inline constexpr std::array<const char*, 3> kAll = {kHigh, kMedium, kLow};
bool is_valid(std::string_view value);
}  // namespace TimelineConfidence

// Grade of a reconstructed event; separate from TimelineConfidence and never mapped onto it.
namespace EventConfidence {
inline constexpr const char* kCertain = "certain";
inline constexpr const char* kStrong = "strong";
inline constexpr const char* kProbable = "probable";
inline constexpr const char* kWeak = "weak";
// Strongest first.
inline constexpr std::array<const char*, 4> kOrder = {kCertain, kStrong, kProbable, kWeak};
bool is_valid(std::string_view value);
}  // namespace EventConfidence

inline constexpr std::size_t kMaxInsightTextLen = 120;
inline constexpr std::size_t kMaxErrorMessageLen = 500;
// Extraction attempts, in all, of a file whose extraction failed for a reason that says nothing
// about the file (it timed out, or its worker process did not start or died); after the last
// one the file is kept failed until it or the extractor version changes.
inline constexpr std::int64_t kMaxTransientExtractAttempts = 3;
inline constexpr std::int64_t kPartialHashSampleBytes = 67108864;  // 64 MiB

// One broad file type of the file-type filter and the LIKE patterns of its MIME types.
struct FileTypePatterns {
  const char* key;
  std::array<const char*, 7> patterns;  // unused slots are nullptr
};

// In filter order; "other" has no patterns and means "none of the others".
inline constexpr std::array<FileTypePatterns, 6> kFileTypeMimePatterns = {{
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

inline constexpr std::array<const char*, 6> kSearchableFileTypes = {"document", "image",   "audio",
                                                                    "video",    "archive", "other"};

// True when `mime_type` matches a LIKE pattern ("%" matches any run; case-insensitive for ASCII,
// as SQLite's LIKE is).
bool mime_matches_pattern(std::string_view mime_type, std::string_view pattern);

// The broad file type of a MIME type: the first key whose patterns match, else "other"
// (also for an empty or absent type).
const char* file_type_of_mime(std::string_view mime_type);

// Timeline grouping.
inline constexpr std::int64_t kTimelineDateGapHighSecs = 259200;     // 3 days
inline constexpr std::int64_t kTimelineDateGapMediumSecs = 1209600;  // 14 days
inline constexpr int kTimelineMinFileCount = 3;
inline constexpr double kTimelineGpsClusterDegrees = 0.05;

// Event reconstruction.
inline constexpr std::int64_t kEventSessionGapSecs = 172800;  // 2 days
inline constexpr int kEventMinFileCount = 3;
inline constexpr double kEventGpsCoherence = 0.5;
inline constexpr double kEventVisualCoherence = 0.34;
inline constexpr double kEventCollectionCoherence = 0.5;

// Names compared after lower-casing.
inline constexpr std::array<const char*, 8> kSystemJunkFiles = {
    ".apdisk",     ".ds_store",   "thumbs.db",        ".localized",
    "desktop.ini", "ehthumbs.db", ".volumeicon.icns", "ehthumbs_vista.db"};
inline constexpr std::array<const char*, 7> kSystemJunkDirs = {".trashes",
                                                               ".fseventsd",
                                                               "$recycle.bin",
                                                               ".spotlight-v100",
                                                               ".temporaryitems",
                                                               ".documentrevisions-v100",
                                                               "system volume information"};

bool is_junk_file_name(std::string_view name);
bool is_junk_dir_name(std::string_view name);

// Images the vision model can read, by recorded extension (lower-case, with the dot).
inline constexpr std::array<const char*, 10> kVisionImageExts = {
    ".bmp", ".gif", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".heic", ".heif", ".webp"};

// True when the extension, lower-cased, is one of kVisionImageExts.
bool is_vision_image_ext(std::string_view extension);

}  // namespace lumatrove

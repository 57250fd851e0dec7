// Extractor of ZIP and TAR member listings.
#include "lumatrove/extractors/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "lumatrove/extractors/text_utils.h"
#include "lumatrove/extractors/zip_file.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"

namespace lumatrove::extractors {

namespace {

const logging::Logger& logger() {
  static const logging::Logger log = logging::named_logger("lumatrove.extractors.archive");
  return log;
}

// One line for a listing that failed and so gives no names. Called inside the listings' guards,
// which answer no names as well should the line itself throw.
void log_listing_failure(std::string_view format, std::string_view detail) {
  if (!logger().enabled_for(logging::Level::DEBUG)) return;
  logger().debug(std::string(format) + " listing failed: " + std::string(detail));
}

// Stops a walk once its time or its decompressed bytes run out.
class WalkBudget {
 public:
  WalkBudget(const ArchiveListingLimits& limits, struct archive* reader, bool compressed)
      : limits_(limits), reader_(reader), compressed_(compressed), start_(limits.clock()) {}

  // The reason to stop, or null while both budgets last.
  const char* spent() const {
    // A plain stream seeks past member data on disk, which costs neither time nor memory.
    if (compressed_ &&
        static_cast<std::uint64_t>(archive_filter_bytes(reader_, 0)) > limits_.max_walked_bytes) {
      return kListingByteBudget;
    }
    if (limits_.clock() - start_ > limits_.max_time) return kListingTimeBudget;
    return nullptr;
  }

 private:
  const ArchiveListingLimits& limits_;
  struct archive* reader_;
  bool compressed_;
  std::chrono::steady_clock::time_point start_;
};

// Decompresses the current member's data block by block, so the budget is checked between blocks
// (libarchive would otherwise skip it in one call that no budget can interrupt). False when the
// data is damaged.
bool walk_member_data(struct archive* reader, const WalkBudget& budget, const char*& stopped) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return true;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return false;
    if ((stopped = budget.spent()) != nullptr) return true;
  }
}

}  // namespace

void MemberNames::add(std::string_view name) {
  ++count;
  if (joined_chars >= cap) return;
  if (!joined.empty()) {
    joined += ' ';
    ++joined_chars;
  }
  joined.append(name);
  joined_chars += static_cast<std::int64_t>(util::cp_count(name));
}

std::optional<MemberNames> list_zip_members(const util::FileDescriptor& fd, std::int64_t cap) {
  try {
    int code = 0;
    const ZipArchive archive = open_zip(fd, code);
    if (!archive) {
      log_listing_failure("ZIP", "libzip error " + std::to_string(code));
      return std::nullopt;
    }
    MemberNames names(cap);
    const zip_int64_t n = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      // Names come from the central directory: UTF-8 when flagged or valid, else CP437.
      const char* name =
          zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
      if (name == nullptr) {
        log_listing_failure("ZIP", "unreadable name of member " + std::to_string(i));
        return std::nullopt;
      }
      names.add(name);
    }
    return names;
  } catch (...) {
    util::log_swallowed_failure(logger(), "ZIP listing");
    return std::nullopt;
  }
}

std::optional<MemberNames> list_tar_members(const util::FileDescriptor& fd, std::int64_t cap,
                                            const ArchiveListingLimits& limits) {
  try {
    std::unique_ptr<struct archive, int (*)(struct archive*)> reader(archive_read_new(),
                                                                     archive_read_free);
    if (!reader) throw std::bad_alloc();
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_bzip2(reader.get());
    archive_read_support_filter_xz(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    // The descriptor may have been read before (a TAR tried ahead of a ZIP, or the other way).
    ::lseek(fd.get(), 0, SEEK_SET);
    if (archive_read_open_fd(reader.get(), fd.get(), 1 << 16) != ARCHIVE_OK) {
      log_listing_failure(
          "TAR", archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "open");
      return std::nullopt;
    }
    const bool compressed = archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_NONE;
    const WalkBudget budget(limits, reader.get(), compressed);
    MemberNames names(cap);
    while ((names.truncated_reason = budget.spent()) == nullptr) {
      struct archive_entry* entry = nullptr;
      const int status = archive_read_next_header(reader.get(), &entry);
      if (status == ARCHIVE_EOF) break;
      const char* name = nullptr;
      if (status == ARCHIVE_OK || status == ARCHIVE_WARN) {
        name = archive_entry_pathname_utf8(entry);
        if (name == nullptr) name = archive_entry_pathname(entry);
      }
      if (name == nullptr) {
        const char* error = archive_error_string(reader.get());
        log_listing_failure("TAR", error != nullptr ? error : "unreadable header");
        return std::nullopt;
      }
      names.add(util::sanitize_utf8(name));
      if (compressed && !walk_member_data(reader.get(), budget, names.truncated_reason)) {
        const char* error = archive_error_string(reader.get());
        log_listing_failure("TAR", error != nullptr ? error : "damaged member data");
        return std::nullopt;
      }
      if (names.truncated_reason != nullptr) break;
    }
    if (names.truncated_reason != nullptr) {
      logger().warning("TAR listing stopped early (" + std::string(names.truncated_reason) +
                       ") after " + std::to_string(names.count) + " members");
    }
    return names;
  } catch (...) {
    util::log_swallowed_failure(logger(), "TAR listing");
    return std::nullopt;
  }
}

ArchiveMetadataExtractor::ArchiveMetadataExtractor(ArchiveListingLimits limits)
    : limits_(std::move(limits)) {}

models::ExtractResult ArchiveMetadataExtractor::extract(const models::HashedRecord& rec,
                                                        const models::ScanConfig* config) const {
  const auto start = std::chrono::steady_clock::now();
  for (const char* mime : kArchiveUnopenedMimes) {
    if (rec.mime_type == mime) return extracted_result(rec, {});
  }
  // A file that cannot be opened as a regular file is a read failure, not an empty archive.
  return run_guarded(rec, start, [&] {
    const util::FileDescriptor fd = open_record_file(rec);
    try {
      const std::int64_t cap = text_cap(config);
      std::optional<MemberNames> names;
      if (rec.mime_type == "application/zip") {
        names = list_zip_members(fd, cap);
      } else if (rec.mime_type == "application/x-tar") {
        names = list_tar_members(fd, cap, limits_);
      } else {
        names = list_tar_members(fd, cap, limits_);
        if (!names) names = list_zip_members(fd, cap);
      }
      models::FileMetadata meta;
      if (names && names->count > 0) {
        const std::string text = cut_chars(names->joined, cap);
        meta.archive_member_count = names->count;
        meta.archive_member_list = text;
        meta.extracted_text = text;
      }
      return extracted_result(rec, std::move(meta), elapsed_ms(start));
    } catch (...) {
      // A damaged archive never fails a file: it is catalogued without members.
      util::log_swallowed_failure(logger(), rec.mime_type + " listing");
      return extracted_result(rec, {}, elapsed_ms(start));
    }
  });
}

}  // namespace lumatrove::extractors

// Extractor of ZIP and TAR member listings.
#include "lumatrove/extractors/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <clocale>
#include <memory>
#include <mutex>

#include "lumatrove/extractors/text_utils.h"
#include "lumatrove/util/text.h"

namespace lumatrove::extractors {

namespace {

// libarchive converts names through the C library's locale: in the "C" locale every non-ASCII
// name comes back empty. Switched once, before the first TAR is read.
void use_utf8_ctype_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::setlocale(LC_CTYPE, "C.UTF-8"); });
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

std::optional<MemberNames> list_zip_members(const std::string& path, std::int64_t cap) {
  try {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (archive == nullptr) return std::nullopt;
    std::unique_ptr<zip_t, void (*)(zip_t*)> guard(archive, zip_discard);
    MemberNames names(cap);
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      // Names come from the central directory: UTF-8 when flagged or valid, else CP437.
      const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
      if (name == nullptr) return std::nullopt;
      names.add(name);
    }
    return names;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<MemberNames> list_tar_members(const std::string& path, std::int64_t cap) {
  try {
    use_utf8_ctype_once();
    struct archive* reader = archive_read_new();
    if (reader == nullptr) return std::nullopt;
    std::unique_ptr<struct archive, int (*)(struct archive*)> guard(reader, archive_read_free);
    archive_read_support_filter_gzip(reader);
    archive_read_support_filter_bzip2(reader);
    archive_read_support_filter_xz(reader);
    archive_read_support_format_tar(reader);
    archive_read_support_format_gnutar(reader);
    if (archive_read_open_filename(reader, path.c_str(), 1 << 16) != ARCHIVE_OK) {
      return std::nullopt;
    }
    MemberNames names(cap);
    for (;;) {
      struct archive_entry* entry = nullptr;
      const int status = archive_read_next_header(reader, &entry);
      if (status == ARCHIVE_EOF) break;
      if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return std::nullopt;
      const char* name = archive_entry_pathname_utf8(entry);
      if (name == nullptr) name = archive_entry_pathname(entry);
      if (name == nullptr) return std::nullopt;
      names.add(util::sanitize_utf8(name));
    }
    return names;
  } catch (...) {
    return std::nullopt;
  }
}

models::ExtractResult ArchiveMetadataExtractor::extract(const models::HashedRecord& rec,
                                                        const models::ScanConfig* config) const {
  const auto start = std::chrono::steady_clock::now();
  try {
    for (const char* mime : ARCHIVE_UNOPENED_MIMES) {
      if (rec.mime_type == mime) return extracted_result(rec, Row::object());
    }
    const std::int64_t cap = text_cap(config);
    std::optional<MemberNames> names;
    if (rec.mime_type == "application/zip") {
      names = list_zip_members(rec.path, cap);
    } else if (rec.mime_type == "application/x-tar") {
      names = list_tar_members(rec.path, cap);
    } else {
      names = list_tar_members(rec.path, cap);
      if (!names) names = list_zip_members(rec.path, cap);
    }
    Row meta = Row::object();
    if (names && names->count > 0) {
      const std::string text = cut_chars(names->joined, cap);
      meta["archive_member_count"] = names->count;
      meta["archive_member_list"] = text;
      meta[KEY_EXTRACTED_TEXT] = text;
    }
    return extracted_result(rec, std::move(meta), elapsed_ms(start));
  } catch (...) {
    // Listing an archive never fails a file: whatever went wrong, it is catalogued without members.
    return extracted_result(rec, Row::object(), elapsed_ms(start));
  }
}

}  // namespace lumatrove::extractors

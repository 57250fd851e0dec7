// Classification: the extension table, the handler rules, the unchanged-file rule and the row
// write.
#include "lumatrove/pipeline/stages/classify.h"

#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lumatrove/system/constants.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/extractors/version.h"
#include "lumatrove/pipeline/stages/stage_queries.h"

namespace lumatrove::pipeline {

const std::array<std::pair<const char*, const char*>, 103> kExtensionToMime = {{
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jfif", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".webp", "image/webp"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".cr2", "image/x-canon-cr2"},
    {".cr3", "image/x-canon-cr3"},
    {".nef", "image/x-nikon-nef"},
    {".arw", "image/x-sony-arw"},
    {".dng", "image/x-adobe-dng"},
    {".orf", "image/x-olympus-orf"},
    {".rw2", "image/x-panasonic-rw2"},
    {".raf", "image/x-fuji-raf"},
    {".psd", "image/vnd.adobe.photoshop"},
    {".pdf", "application/pdf"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".txt", "text/plain"},
    {".log", "text/plain"},
    {".ini", "text/plain"},
    {".cfg", "text/plain"},
    {".conf", "text/plain"},
    {".md", "text/markdown"},
    {".rst", "text/x-rst"},
    {".csv", "text/csv"},
    {".tsv", "text/tab-separated-values"},
    {".html", "text/html"},
    {".htm", "text/html"},
    {".xml", "text/xml"},
    {".json", "application/json"},
    {".yaml", "text/yaml"},
    {".yml", "text/yaml"},
    {".toml", "application/toml"},
    {".py", "text/x-python"},
    {".js", "text/javascript"},
    {".ts", "video/mp2t"},
    {".css", "text/css"},
    {".sh", "text/x-shellscript"},
    {".bash", "text/x-shellscript"},
    {".zsh", "text/x-shellscript"},
    {".rb", "text/x-ruby"},
    {".java", "text/x-java-source"},
    {".c", "text/x-csrc"},
    {".cpp", "text/x-c++src"},
    {".h", "text/x-chdr"},
    {".go", "text/x-go"},
    {".rs", "text/x-rustsrc"},
    {".swift", "text/x-swift"},
    {".kt", "text/x-kotlin"},
    {".r", "text/x-r"},
    {".tex", "text/x-tex"},
    {".epub", "application/epub+zip"},
    {".rtf", "application/rtf"},
    {".mp3", "audio/mpeg"},
    {".flac", "audio/flac"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".ogg", "audio/ogg"},
    {".wav", "audio/wav"},
    {".wma", "audio/x-ms-wma"},
    {".aiff", "audio/aiff"},
    {".aif", "audio/aiff"},
    {".opus", "audio/opus"},
    {".mid", "audio/midi"},
    {".midi", "audio/midi"},
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".mov", "video/quicktime"},
    {".avi", "video/x-msvideo"},
    {".wmv", "video/x-ms-wmv"},
    {".mkv", "video/x-matroska"},
    {".webm", "video/webm"},
    {".flv", "video/x-flv"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".3gp", "video/3gpp"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".bz2", "application/x-bzip2"},
    {".xz", "application/x-xz"},
    {".tar", "application/x-tar"},
    {".7z", "application/x-7z-compressed"},
    {".rar", "application/vnd.rar"},
    {".dmg", "application/x-apple-diskimage"},
    {".iso", "application/x-iso9660-image"},
    {".pkg", "application/x-apple-installer"},
    {".deb", "application/vnd.debian.binary-package"},
    {".rpm", "application/x-rpm"},
}};

namespace {

constexpr const char* kOctetStream = "application/octet-stream";

constexpr std::array<std::string_view, 14> kDocumentMimes = {
    "application/pdf",
    "application/rtf",
    "application/json",
    "application/toml",
    "application/msword",
    "application/epub+zip",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
};

constexpr std::array<std::string_view, 12> kArchiveMimes = {
    "application/zip",
    "application/gzip",
    "application/x-xz",
    "application/x-rpm",
    "application/x-tar",
    "application/vnd.rar",
    "application/x-bzip2",
    "application/x-7z-compressed",
    "application/x-iso9660-image",
    "application/x-apple-diskimage",
    "application/x-apple-installer",
    "application/vnd.debian.binary-package",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  for (std::string_view item : set) {
    if (item == value) return true;
  }
  return false;
}

// An event about one file: its id, name and size.
models::ScanEvent file_event(models::EventType type, const models::FileRecord& rec,
                             std::int64_t file_id) {
  auto event = models::ScanEvent::make(type, rec.scan_id, rec.drive_id);
  event.file_id = file_id;
  event.filename = rec.filename;
  event.size_bytes = rec.size_bytes;
  return event;
}

}  // namespace

db::FileRecordFields catalog_fields(const models::FileRecord& rec, const std::string& mime_type,
                                    const std::string& handler) {
  return {rec, mime_type, handler};
}

std::string extension_to_mime(std::string_view extension) {
  for (const auto& [ext, mime] : kExtensionToMime) {
    if (extension == ext) return mime;
  }
  return kOctetStream;
}

std::string mime_to_handler(std::string_view mime_type) {
  if (contains(kDocumentMimes, mime_type)) return Handler::kDocument;
  if (contains(kArchiveMimes, mime_type)) return Handler::kArchive;
  if (mime_type.starts_with("image/")) return Handler::kPhoto;
  if (mime_type.starts_with("audio/")) return Handler::kAudio;
  if (mime_type.starts_with("video/")) return Handler::kVideo;
  if (mime_type.starts_with("text/")) return Handler::kDocument;
  return Handler::kGeneric;
}

void ClassifyStage::run(RecordQueue<models::FileRecord>& in,
                        RecordQueue<models::ClassifiedRecord>& out, const StageContext& ctx) {
  const util::Signal& stop = *ctx.stop;
  const models::ScanConfig& config = *ctx.config;
  LockedDb& db = *ctx.db;
  EventQueue& events = *ctx.event_q;
  DiscoverQueueMonitor* discover_monitor = config.discover_monitor.get();
  EventQueueMonitor* event_monitor = config.event_monitor.get();

  // Classifies one file against what the catalog knew of it (nothing for a new path), with its
  // row written already when `written` holds its id and its grouped commit taken already when
  // `committed`; false when the stage is to end.
  auto classify_one = [&](const models::FileRecord& rec, const stage_queries::KnownFile* known,
                          const db::FileRecordFields& fields, std::optional<std::int64_t> written,
                          bool committed) {
    const std::string& mime = *fields.mime_type;
    const std::string& handler = *fields.handler;
    const std::int64_t mtime = db::whole_seconds(rec.mtime);

    // Unchanged: extracted before with the same size and time and both digests stored.
    // A link out of the tree is never taken as unchanged, so whatever an older build read through
    // it is cleared again.
    const bool same_content = known && !rec.link_outside_root &&
                              known->size_bytes == rec.size_bytes && known->modified_at == mtime &&
                              !known->blake3.empty() && !known->sha256.empty();
    // Unchanged too: a file whose extraction failed in this version's extractor (it refused the
    // file, or timed out or lost its worker on each of the attempts allowed). Trying again would
    // fail again, at the same cost, on every scan; only a forced re-extraction or a new extractor
    // version tries again. A time-out or a lost worker with attempts left carries no version, so
    // the file is extracted again.
    const bool failed_here_before =
        same_content && known->last_error_stage == Stage::kExtract &&
        known->extractor_failure_version == extractors::kExtractorsVersion &&
        (known->status == FileStatus::kTimeout || known->status == FileStatus::kError ||
         known->status == FileStatus::kIoError);
    const bool prior =
        same_content && (known->status == FileStatus::kExtracted || failed_here_before);
    // A row left "hashed" by an interrupted scan is only picked up again, unless the file
    // changed since.
    const bool modified = !prior && known &&
                          (known->status == FileStatus::kExtracted ||
                           (known->status == FileStatus::kHashed &&
                            (known->size_bytes != rec.size_bytes || known->modified_at != mtime)));

    const std::int64_t file_id = written ? *written : db.with([&](db::Connection& c) {
      if (known) {
        stage_queries::refresh_file_row(c, *known, fields);
        return known->id;
      }
      return db::write_file_record(c, fields, false);
    });
    // The row's commit is grouped with its neighbours'; the event pump delivers the events
    // below only once it is committed, so a reader on another connection finds the row.
    if (!committed) db.commit_grouped();

    models::ClassifiedRecord out_rec =
        models::ClassifiedRecord::from_file_record(rec, mime, handler, file_id);

    if (config.incremental) {
      if (prior) {
        out_rec.incremental_skip = true;
        out_rec.blake3 = known->blake3;
        out_rec.sha256 = known->sha256;
        out_rec.is_partial_hash = known->is_partial_hash;
        emit_event(events, file_event(models::EventType::FILE_UNCHANGED, rec, file_id), config);
      } else if (modified) {
        emit_event(events, file_event(models::EventType::FILE_MODIFIED, rec, file_id), config);
      }
    }

    auto found = models::ScanEvent::make(models::EventType::FILE_FOUND, rec.scan_id, rec.drive_id);
    found.file_id = file_id;
    found.filename = rec.filename;
    found.extension = rec.extension;
    found.mime_type = mime;
    found.size_bytes = rec.size_bytes;
    found.mtime = rec.mtime;
    found.handler = handler;
    emit_event(events, std::move(found), config);

    if (event_monitor && file_id % 100 == 0) event_monitor->sample_queue(events);

    return out.put(std::move(out_rec));
  };

  run_then_close(in, out, [&] {
    std::vector<models::FileRecord> batch;
    std::vector<std::string> paths;
    std::vector<db::FileRecordFields> fields;
    std::vector<const stage_queries::KnownFile*> found;
    std::vector<std::optional<stage_queries::KnownFile>> others;
    while (true) {
      if (stop.is_set() || !wait_while_paused(ctx.pause, stop)) break;
      std::optional<models::FileRecord> item;
      if (discover_monitor) {
        const auto start = std::chrono::steady_clock::now();
        item = in.get();
        const double wait_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (item) discover_monitor->record_consumed(wait_ms);
      } else {
        item = in.get();
      }
      if (!item || stop.is_set()) break;

      // What is queued already joins the batch (never waiting for more), so the catalog is
      // asked about many files at once without holding any of them back.
      batch.clear();
      batch.push_back(std::move(*item));
      while (batch.size() < stage_queries::kKnownFilesBatch) {
        std::optional<models::FileRecord> more = in.try_get();
        if (!more) break;
        if (discover_monitor) discover_monitor->record_consumed(0);
        batch.push_back(std::move(*more));
      }

      std::unordered_map<std::string, stage_queries::KnownFile> known;
      const std::int64_t drive_id = batch.front().drive_id;
      if (config.incremental) {
        paths.clear();
        for (const auto& rec : batch) {
          if (rec.drive_id == drive_id) paths.push_back(rec.path);
        }
        known = db.with(
            [&](db::Connection& c) { return stage_queries::known_files(c, drive_id, paths); });
      }

      // What each file is, and whether the catalog knew it, before anything is written.
      fields.clear();
      fields.reserve(batch.size());  // pointers into it are taken below
      found.assign(batch.size(), nullptr);
      others.assign(batch.size(), std::nullopt);
      std::vector<const db::FileRecordFields*> fresh;
      std::vector<std::size_t> fresh_at;
      // Known rows whose refresh is their scan id alone: one statement for all of them.
      std::vector<std::int64_t> same;
      std::vector<std::size_t> same_at;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const models::FileRecord& rec = batch[i];
        const std::string mime = extension_to_mime(rec.extension);
        fields.push_back(catalog_fields(rec, mime, mime_to_handler(mime)));
        // Without incremental scans nothing is recognised: each row is written as for a new file,
        // one by one (rows that exist already would use up row ids differently in one statement).
        if (config.incremental) {
          const stage_queries::KnownFile* row = nullptr;
          if (rec.drive_id == drive_id) {
            const auto it = known.find(rec.path);
            if (it != known.end()) row = &it->second;
          } else {
            // A file of another drive than the batch's first is looked up on its own.
            auto other = db.with([&](db::Connection& c) {
              return stage_queries::known_files(c, rec.drive_id, {rec.path});
            });
            if (!other.empty()) row = &others[i].emplace(std::move(other.begin()->second));
          }
          if (row) {
            found[i] = row;
            if (rec.scan_id == batch.front().scan_id &&
                stage_queries::only_scan_id_changes(*row, fields.back())) {
              same.push_back(row->id);
              same_at.push_back(i);
            }
          } else {
            fresh.push_back(&fields.back());
            fresh_at.push_back(i);
          }
        }
      }
      std::vector<std::optional<std::int64_t>> written(batch.size());
      if ((!fresh.empty() || !same.empty()) && !stop.is_set()) {
        const auto ids = db.with([&](db::Connection& c) {
          stage_queries::set_scan_ids(c, batch.front().scan_id, same);
          return stage_queries::insert_new_files(c, fresh);
        });
        for (std::size_t k = 0; k < fresh_at.size(); ++k) written[fresh_at[k]] = ids[k];
        for (std::size_t k = 0; k < same_at.size(); ++k) written[same_at[k]] = same[k];
      }

      // The leading files whose rows are written take their grouped commits in one hold of the
      // lock, each still before any event about it.
      std::size_t committed = 0;
      if (!stop.is_set() && written.front()) {
        db.with([&](db::Connection&) {
          for (; committed < batch.size() && written[committed]; ++committed) db.commit_grouped();
        });
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i > 0 && (stop.is_set() || !wait_while_paused(ctx.pause, stop))) return;
        if (!classify_one(batch[i], found[i], fields[i], written[i], i < committed)) return;
      }
    }
  });
}

}  // namespace lumatrove::pipeline

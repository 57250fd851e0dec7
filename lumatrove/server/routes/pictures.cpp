// Thumbnail, large-preview and spectrogram delivery.
#include "lumatrove/server/routes/pictures.h"

#include "lumatrove/server/routes/live_source.h"
#include "lumatrove/server/routes/picture_images.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "lumatrove/db/file_access_queries.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/imaging/orientation.h"
#include "lumatrove/preview/pdf_page_engine.h"
#include "lumatrove/preview/preview_dir.h"
#include "lumatrove/preview/registry.h"
#include "lumatrove/preview/repair.h"
#include "lumatrove/preview/spectrogram_engine.h"
#include "lumatrove/server/result_facts.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

// Defined when the server module's code is linked into this program (the tests, the
// benchmarks); the programs load it from its file instead.
LUMATROVE_MODULE_ENTRY __attribute__((weak)) std::uint32_t lumatrove_server_module_init(
    std::uint32_t program_abi_version);

namespace lumatrove::server {
namespace fs = std::filesystem;

// One slot for the whole process, built on the first call. The address of the weak entry is null
// in a program that does not link the module's code.
util::ModuleSlot<PictureImages>& picture_images_slot() {
  static util::ModuleSlot<PictureImages> slot(
      {"lumatrove-server.so", "lumatrove_server_module_init", "libvips and poppler",
       "are needed to serve large previews and volume icons", LUMATROVE_MODULE_BUILD_COPY,
       &lumatrove_server_module_init});
  return slot;
}

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server.pictures");
  return logger;
}

// Lower case and without the dot, the form lower_extension returns. Being listed only makes a file
// count as a picture; whether it is decoded is up to trusted_image_loader, so a BMP passes here
// and is still refused later.
constexpr std::array<std::string_view, 10> kImageExtensions = {
    "bmp", "gif", "jpg", "jpeg", "png", "tif", "tiff", "heic", "heif", "webp"};

// "/thumbnail/42" without its 11-character prefix leaves "42". The min keeps substr from throwing
// when the path is shorter than the prefix; the result is then empty.
std::string id_text(const Request& request, std::string_view prefix) {
  return request.path.substr(std::min(prefix.size(), request.path.size()));
}

// The path with links resolved (Python-style: a missing tail is kept); nothing on failure.
std::optional<fs::path> resolve(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Links are followed, and a path that cannot be examined counts as not regular instead of
// throwing.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// "Photo.JPG" gives "jpg". A name without an extension, or one like ".jpg" that is only a dot and
// a word, gives an empty string.
std::string lower_extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return util::to_lower_ascii(ext);
}

std::string thumb_content_type(const fs::path& path) {
  const std::string ext = lower_extension(path.string());
  if (ext == "png") return "image/png";
  return "image/jpeg";  // .jpg, .jpeg and anything else
}

// The 304, or the 200 with the whole cached file.
Response send_cached_picture(const Request& request, const fs::path& path,
                             const std::string& content_type, const std::string& read_error) {
  // The tag is taken before the bytes are read. If the file is replaced in between, the new bytes
  // go out under the old tag and the next request simply fetches them again; in the other order,
  // old bytes could be kept under the new tag.
  const std::optional<std::string> tag = weak_validator(path);
  if (tag) {
    // Only one exact tag matches. A header with several tags or "*" gets the whole picture.
    if (const auto sent = request.header("If-None-Match"); sent && util::trim(*sent) == *tag) {
      Response not_modified;
      not_modified.status = 304;
      // A 304 carries no body, so it has no content type. "no-cache" lets the browser keep the
      // picture but makes it ask again before each use.
      not_modified.content_type.clear();
      not_modified.headers = {{"ETag", *tag}, {"Cache-Control", "private, no-cache"}};
      return not_modified;
    }
  }
  std::string bytes;
  try {
    const util::FileDescriptor file = util::open_regular_file(path);
    // The read is bounded by the size of the opened file. The max keeps a negative size from
    // turning into a huge unsigned count.
    bytes = file.read_at_most(static_cast<std::size_t>(std::max<std::int64_t>(file.size(), 0)));
  } catch (const std::exception& e) {
    throw HttpError(500, read_error + e.what());
  }
  Response answer;
  answer.content_type = content_type;
  answer.body = std::move(bytes);
  if (tag) answer.headers.emplace_back("ETag", *tag);
  answer.headers.emplace_back("Cache-Control", "private, no-cache");
  return answer;
}

// `availability` tells about the drive and `servable` about the row and its path. They are kept
// apart so that a route can answer "offline" differently from "missing".
struct SourceRow {
  std::string path;
  std::optional<std::string> mime_type;
  std::string availability;
  bool servable = false;  // live, and inside its drive's root
};

// Path, MIME type and availability of a file whose drive row exists; nothing without a row.
// Throws on catalog failures.
std::optional<SourceRow> read_source_row(CatalogService& catalogs, std::int64_t file_id) {
  // The reader is held for this statement only, so the file system checks that follow do not keep
  // it.
  const auto row = db::get_file_source(catalogs.catalog()->reader().conn(), file_id);
  if (!row) return std::nullopt;
  SourceRow source;
  source.path = row->path;
  source.mime_type = row->mime_type;
  source.availability = file_availability(row->drive_connected, row->drive_seen, source.path);
  // A removed row's path, or a link out of the drive, may now name any file on this computer:
  // such a source is not there for the routes.
  source.servable = servable_source(row->status.value_or(""), source.path, row->mount_path);
  return source;
}

// An absent type becomes an empty string, which equals no real MIME type.
std::string trimmed_lower(const std::optional<std::string>& text) {
  return text ? util::to_lower_ascii(util::trim(*text)) : std::string();
}

// The file's format by its recorded MIME type, else (no type, or one the registry does not know)
// by its extension.
const preview::PreviewCapability* catalogued_format(const std::optional<std::string>& mime,
                                                   const std::string& path) {
  // The path is withheld from the first lookup, so a known type wins over a conflicting name: a
  // file typed image/jpeg but called "x.pdf" counts as a JPEG.
  if (mime) {
    if (const auto* cap = preview::capability_for(trimmed_lower(mime), std::nullopt)) return cap;
  }
  return preview::capability_for(std::nullopt, path);
}

// The image library's loader for a catalogued picture format, or nothing for a format the server
// does not decode in its own process (BMP needs ImageMagick's loader, SVG and PDF their own
// renderers).
std::optional<std::string> trusted_image_loader(const preview::PreviewCapability* format) {
  if (!format) return std::nullopt;
  // The keys are the registry's format keys and the values libvips loader names. large_image tests
  // the prefixes "jpegload" and "heifload" for its special steps, so changed names here must still
  // begin that way.
  static const std::map<std::string, std::string, std::less<>> loaders = {
      {"jpeg", "jpegload_source"}, {"png", "pngload_source"},   {"gif", "gifload_source"},
      {"webp", "webpload_source"}, {"tiff", "tiffload_source"}, {"heic", "heifload_source"}};
  const auto it = loaders.find(format->format_key);
  if (it == loaders.end()) return std::nullopt;
  return it->second;
}

// Checks the file's preview orientation once and repairs it; never fails the request.
void lazy_orientation_repair(db::Connection& conn, OrientationMemo& memo,
                             OrientationMemo::Clock::time_point now, std::int64_t file_id,
                             const db::ThumbnailRecord& row, const fs::path& preview_dir) {
  // The cheap tests come first: a version already verified, an unknown format, a format that
  // cannot carry EXIF orientation and a recent failure each return before the repair touches
  // anything.
  if (!preview::is_orientation_unverified_version(util::or_null(row.engine_version))) return;
  const std::optional<std::string> mime = row.mime_type;
  const std::string path = row.path.value_or("");
  const preview::PreviewCapability* capability = preview::capability_for(mime, path);
  if (!capability) return;
  const auto& keys = imaging::kExifCapableFormatKeys;
  if (std::none_of(keys.begin(), keys.end(),
                   [&](const char* key) { return capability->format_key == key; })) {
    return;
  }
  // Without this memo, a file whose repair fails would be tried again every time its thumbnail is
  // shown.
  if (memo.recently_failed(file_id, now)) return;
  preview::RepairSubject subject;
  subject.file_id = file_id;
  subject.path = path;
  subject.mime_type = mime;
  subject.exif_orientation = util::or_null(row.exif_orientation);
  subject.photo_width = util::or_null(row.photo_width);
  subject.photo_height = util::or_null(row.photo_height);
  const preview::RepairResult result =
      preview::repair_one(conn, subject, preview_dir, std::nullopt, false);
  using preview::RepairOutcome;
  // These three outcomes mean the preview is now right, so the stamp is committed. A failed commit
  // is only logged, and the failure memo is cleared either way, so the next request can check the
  // file again.
  if (result.outcome == RepairOutcome::already_current ||
      result.outcome == RepairOutcome::stamped_current ||
      result.outcome == RepairOutcome::regenerated) {
    try {
      conn.commit();
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "thumbnail: orientation stamp commit", "checked again",
                                  logging::Level::DEBUG);
    }
    memo.forget(file_id);
  } else {
    // Any other outcome is remembered with the caller's clock, the same one recently_failed is
    // asked with above.
    memo.record_failure(file_id, now);
  }
}

}  // namespace

// " 12 " gives 12, "+7" gives 7 and "-5" gives -5. Negative numbers are returned, not refused, so
// the routes can answer 400 for text that is no number and 404 for a number that cannot be an id.
std::optional<std::int64_t> parse_route_id(std::string_view text) {
  std::string trimmed = util::trim(text);
  bool negative = false;
  std::string_view digits = trimmed;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const std::optional<std::int64_t> value = util::parse_decimal_digits(digits);
  if (!value) return std::nullopt;
  return negative ? -*value : *value;
}

Response invalid_file_id(std::string_view text) {
  return error_response(400, "Invalid file id: " + util::py_repr(text));
}

// Weak because an equal time and size do not prove equal bytes. A file of 255 bytes changed
// exactly one second after the epoch gives W/"3b9aca00-ff". Two 16-digit hex numbers and the
// punctuation fit well within the 64 characters.
std::optional<std::string> weak_validator(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto mtime_ns = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                        static_cast<unsigned long long>(st.st_mtim.tv_nsec);
  char tag[64];
  std::snprintf(tag, sizeof tag, "W/\"%llx-%llx\"", mtime_ns,
                static_cast<unsigned long long>(st.st_size));
  return std::string(tag);
}

// Compares whole path components, so "/a/previews2/x" is not inside "/a/previews", as a plain text
// prefix would claim. The root itself counts as inside, and an empty list of roots contains
// nothing. Both sides must have been resolved first, or a ".." or a link could lead out of the
// root unnoticed.
bool path_inside(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const fs::path& root : roots) {
    auto p = path.begin();
    bool inside = true;
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
      if (r->empty()) continue;  // a trailing separator
      if (p == path.end() || *p != *r) {
        inside = false;
        break;
      }
    }
    if (inside) return true;
  }
  return false;
}

// "abc" keeps 1400, "50" and "-5" become 320, and "99999" becomes 2000. The clamp is done in 64
// bits before the cast, so a huge number cannot wrap into the allowed range.
int large_preview_edge(const std::optional<std::string>& max_param) {
  int edge = kLargePreviewDefaultPx;
  if (max_param) {
    if (const auto value = parse_route_id(*max_param)) {
      edge = static_cast<int>(
          std::clamp<std::int64_t>(*value, kLargePreviewMinPx, kLargePreviewMaxPx));
    }
  }
  return std::clamp(edge, kLargePreviewMinPx, kLargePreviewMaxPx);
}

// Finds the stored path, confines it to the catalog's preview folders, repairs the orientation if
// that was never checked, then sends the file. The repair comes before the sending so that the
// validator and the bytes are both read from the file as the repair left it.
Response serve_file_thumbnail(CatalogService& catalogs, PreviewJobService& previews,
                              const Request& request,
                              const std::function<OrientationMemo::Clock::time_point()>& now) {
  const std::string text = id_text(request, "/thumbnail/");
  const auto file_id = parse_route_id(text);
  if (!file_id) return invalid_file_id(text);
  if (*file_id <= 0) return error_response(404, "No file with that id");

  const std::string db_path = catalogs.db_path();
  // `conn` refers into this handle, so the handle must stay in scope for as long as the connection
  // is used.
  ReadHandle read = catalogs.catalog()->reader();
  db::Connection& conn = read.conn();
  std::optional<db::ThumbnailRecord> row;
  bool with_repair = true;
  try {
    row = db::get_thumbnail_record(conn, *file_id);
  } catch (const db::SqliteError&) {
    // A catalog from before the preview-state table still serves its thumbnails.
    util::log_swallowed_failure(log(), "thumbnail: preview state read", "served without repair",
                                logging::Level::DEBUG);
    // The fallback row holds nothing but the path. Its engine version is unknown, so the repair
    // has to be skipped.
    with_repair = false;
    if (auto stored = db::get_thumbnail_path(conn, *file_id)) {
      row.emplace();
      row->thumbnail_path = std::move(stored);
    }
  }
  const std::string stored = row ? row->thumbnail_path.value_or("") : std::string();
  if (stored.empty()) return error_response(404, "No thumbnail for this file");
  const auto resolved = resolve(stored);
  if (!resolved) return error_response(404, "Invalid thumbnail path");
  std::vector<fs::path> roots;
  for (const fs::path& root : preview::catalog_preview_roots(db_path)) {
    // The stored path was resolved, so the roots must be too, or a linked preview folder would
    // never match. A root that does not resolve is left out; if none remains, the answer is 404.
    if (const auto real_root = resolve(root)) roots.push_back(*real_root);
  }
  if (!path_inside(*resolved, roots)) return error_response(404, "Thumbnail not found");
  if (!regular_file_at(*resolved)) return error_response(404, "Thumbnail file not found");

  // Only a preview made before orientation was checked needs the writer.
  if (with_repair && preview::is_orientation_unverified_version(util::or_null(row->engine_version))) {
    try {
      // The writer is taken inside the try and released at its end, before the picture is sent. A
      // failure to get it, like any failure in the repair, costs only the check: the thumbnail is
      // still served.
      WriteHandle write = catalogs.catalog()->writer();
      lazy_orientation_repair(write.conn(), previews.orientation_memo(), now(), *file_id, *row,
                              preview::catalog_preview_dir(db_path));
    } catch (const std::exception& e) {
      log().debug("lazy orientation check failed for file " + std::to_string(*file_id) + ": " +
                  e.what());
    }
  }
  return send_cached_picture(request, *resolved, thumb_content_type(*resolved),
                             "Could not read thumbnail: ");
}

// Narrows down in steps: a valid id, a catalog row, a type that looks like a picture or PDF, a
// reachable original, and finally a decoder. Only then is the imaging module asked for, so all the
// earlier answers work without it being loaded.
Response serve_large_preview(CatalogService& catalogs, const Request& request) {
  const std::string text = id_text(request, "/preview/large/");
  const auto file_id = parse_route_id(text);
  if (!file_id) return invalid_file_id(text);
  if (*file_id <= 0) return error_response(404, "No file with that id");
  const int edge = large_preview_edge(request.param("max"));

  std::optional<SourceRow> source;
  source = read_source_row(catalogs, *file_id);
  if (!source) return error_response(404, "No file with id=" + std::to_string(*file_id));

  const std::string ext = lower_extension(source->path);
  const std::string mime = source->mime_type.value_or("");
  // Either the type or the name is enough here, since this only sorts out files that are clearly
  // something else. Which decoder runs is decided further down from the catalogued format.
  const bool looks_image =
      mime.starts_with("image/") ||
      std::find(kImageExtensions.begin(), kImageExtensions.end(), ext) != kImageExtensions.end();
  const bool looks_pdf = trimmed_lower(source->mime_type) == "application/pdf" ||
                         util::to_lower_ascii(source->path).ends_with(".pdf");
  if (!looks_image && !looks_pdf) return error_response(404, "Not an image or PDF file");

  std::error_code ec;
  // An offline drive, an empty path, a vanished file and a source that may not be served all get
  // the same answer. The exists call takes an error code, so a failing drive does not throw.
  if (source->availability != "ONLINE" || source->path.empty() || !fs::exists(source->path, ec) ||
      !source->servable) {
    return error_response(404, "Original not available");
  }
  // A directory or a pipe passes the exists test above and has to be stopped here.
  if (!regular_file_at(source->path)) return error_response(404, "Not a regular file");
  // The catalogued type picks the decoder: a PDF goes to the child-process renderer whatever its
  // name, and a picture is decoded in this process only by the one loader its type calls for, so
  // a file of another kind under a picture's name never reaches any other decoder here.
  const preview::PreviewCapability* catalogued = catalogued_format(source->mime_type, source->path);
  // A file that does not look like a picture must look like a PDF to get this far. The second half
  // catches a PDF under a picture's name: "scan.jpg" typed application/pdf looks like an image by
  // its extension but is still rendered as a PDF.
  if (!looks_image || (catalogued && catalogued->format_key == "pdf")) {
    return picture_images_slot().get().large_pdf_page(source->path, edge);
  }
  const std::optional<std::string> loader = trusted_image_loader(catalogued);
  // Formats without an entry in the loader table end here, even though their type or extension
  // passed the picture test.
  if (!loader) {
    return error_response(404, "Preview unavailable: no trusted decoder for this image format");
  }
  return picture_images_slot().get().large_image(source->path, *loader, edge);
}

// The path is worked out from the id and the current catalog's preview folder alone, so a cached
// spectrogram can be served while the source drive is away. The last argument of each error answer
// is a short code that separates an impossible id from a picture not made yet.
Response serve_spectrogram(CatalogService& catalogs, const Request& request) {
  const std::string text = id_text(request, "/spectrogram/");
  const auto file_id = parse_route_id(text);
  if (!file_id) return invalid_file_id(text);
  if (*file_id <= 0) return error_response(404, "No file with that id", "unknown");

  const fs::path preview_dir = preview::catalog_preview_dir(catalogs.db_path());
  const auto spec_dir = resolve(preview_dir / "spec");
  const auto path = resolve(preview::spectrogram_path_for(preview_dir, *file_id));
  // Both paths have their links resolved, so a cached name that links to somewhere outside the
  // "spec" folder is refused.
  if (!spec_dir || !path || !path_inside(*path, {*spec_dir})) {
    return error_response(404, "Spectrogram not found", "missing");
  }
  if (!regular_file_at(*path)) {
    return error_response(404, "No spectrogram has been generated for this file yet.", "missing");
  }
  return send_cached_picture(request, *path, "image/png", "Could not read spectrogram: ");
}

// The checks run from cheap to costly, and the generator starts only when all have passed. The
// codes tell the cases apart: 415 for a format without spectrograms, 404 for an unknown, offline
// or missing source, 422 for a failed generation and 409 while one is running.
Response handle_spectrogram_generate(CatalogService& catalogs, const Request& request) {
  const std::string text = id_text(request, "/spectrogram/");
  const auto file_id = parse_route_id(text);
  if (!file_id) return invalid_file_id(text);
  if (*file_id <= 0) return error_response(404, "No file with that id", "unknown");

  std::optional<SourceRow> source;
  source = read_source_row(catalogs, *file_id);
  if (!source) {
    return error_response(404, "No file with id=" + std::to_string(*file_id), "unknown");
  }
  const preview::PreviewCapability* capability =
      preview::capability_for(source->mime_type, source->path);
  if (!capability || capability->engine != preview::kEngineFfmpegWaveform) {
    return error_response(415, "Spectrograms are only available for supported audio files.",
                          "unsupported");
  }
  // Asked before the file itself is looked for. The files of a disconnected drive cannot be found
  // either, and would otherwise be reported as moved or deleted.
  if (source->availability != "ONLINE") {
    return error_response(404,
                          "This file's source drive is currently unavailable. The spectrogram "
                          "will generate when the drive reconnects.",
                          "offline");
  }
  if (!source->servable || !regular_file_at(source->path)) {
    return error_response(404, "This file may have been moved, renamed, or deleted.", "missing");
  }
  // A failure already on record is returned with its own message, without starting the generator
  // again.
  if (const auto remembered = preview::memoized_failure(*file_id)) {
    return error_response(422, *remembered, "failed");
  }
  const preview::SpectrogramAnswer answer = preview::generate_spectrogram_single_flight(
      source->path, *file_id, preview::catalog_preview_dir(catalogs.db_path()));
  // The same spectrogram is already being made, so this request neither starts a second run nor
  // waits for the first. The body says "generating" so that the page can tell this from an error.
  if (std::holds_alternative<preview::InFlight>(answer)) {
    Json body = Json::object();
    body["generating"] = true;
    return json_response(409, body);
  }
  const auto& result = std::get<preview::GenerationResult>(answer);
  if (result.ok) {
    Json body = Json::object();
    body["ok"] = true;
    return json_response(200, body);
  }
  // A failure without a message gets a general sentence, so the page always has something to show.
  return error_response(422,
                        result.error_message.empty() ? "The spectrogram could not be generated."
                                                     : result.error_message,
                        "failed");
}

void add_picture_routes(Router& router, CatalogService& catalogs, PreviewJobService& previews) {
  // The handlers keep references to the services, so these must outlive the router. The clock
  // argument is left at its default, OrientationMemo's own clock.
  router.add("GET", "/thumbnail/{id}", [&catalogs, &previews](const Request& request) {
    return serve_file_thumbnail(catalogs, previews, request);
  });
  router.add("GET", "/preview/large/{id}", [&catalogs](const Request& request) {
    return serve_large_preview(catalogs, request);
  });
}

void add_spectrogram_get_route(Router& router, CatalogService& catalogs) {
  router.add("GET", "/spectrogram/{id}",
             [&catalogs](const Request& request) { return serve_spectrogram(catalogs, request); });
}

void add_spectrogram_post_route(Router& router, CatalogService& catalogs) {
  // Shares its path with the GET route and differs only in the method. A 200 from here carries no
  // picture; the page then fetches it through GET.
  router.add("POST", "/spectrogram/{id}", [&catalogs](const Request& request) {
    return handle_spectrogram_generate(catalogs, request);
  });
}

}  // namespace lumatrove::server

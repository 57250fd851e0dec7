// Media streaming with byte ranges.
#include "lumatrove/server/routes/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "lumatrove/db/file_access_queries.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/server/result_facts.h"
#include "lumatrove/server/routes/live_source.h"
#include "lumatrove/server/routes/pictures.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

namespace {

// Streams a catalogued audio or video file, whole or as one byte range. serve_media finds the row,
// settles the content type, checks the drive and opens the file, and only then parses the Range
// header, since that needs the size. The bytes are not read there: the answer carries a callback
// that shares ownership of the open descriptor and reads on demand, so the file stays open until
// the last holder of the callback is gone.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kMediaExtMime = {{
    {"mp3", "audio/mpeg"},  {"m4a", "audio/mp4"},        {"m4b", "audio/mp4"},
    {"aac", "audio/aac"},   {"wav", "audio/wav"},        {"wave", "audio/wav"},
    {"aiff", "audio/aiff"}, {"aif", "audio/aiff"},       {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},   {"oga", "audio/ogg"},        {"opus", "audio/ogg"},
    {"mp4", "video/mp4"},   {"m4v", "video/mp4"},        {"mov", "video/quicktime"},
    {"webm", "video/webm"}, {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},
    {"mpg", "video/mpeg"},  {"mpeg", "video/mpeg"},
}};

// Empty text passes, which lets "5-" and "-5" through; parse_range_header refuses a bare "-"
// itself.
bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits that may be too long for 64 bits: they then saturate, which compares the same way.
std::uint64_t saturating_value(std::string_view digits) {
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the next line cannot overflow. The maximum ends in 5: after
    // its other digits a 5 still fits exactly, while a 6 saturates. The text must hold digits
    // only.
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// The open file a streamed answer reads from; closed when the answer is done.
struct OpenMedia {
  // -1 means nothing is open, and the destructor then closes nothing. Share this through a
  // pointer: a copy would close the same descriptor twice.
  int fd = -1;
  std::uint64_t start = 0;
  ~OpenMedia() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string> media_mime_for(const std::optional<std::string>& mime_type,
                                          const std::string& path) {
  std::string mime = util::to_lower_ascii(mime_type.value_or(""));
  // Parameters are cut off, so "Audio/MP4; codecs=x" becomes "audio/mp4". Without a ';' find gives
  // npos and the whole text is kept.
  mime = util::trim(mime.substr(0, mime.find(';')));
  if (mime.starts_with("audio/") || mime.starts_with("video/")) return mime;
  std::string ext = fs::path(path).extension().string();
  if (ext.empty()) return std::nullopt;
  // extension() includes the dot, so "B.MP3" becomes "mp3", the form the table uses.
  ext = util::to_lower_ascii(ext.substr(1));
  for (const auto& [suffix, type] : kMediaExtMime) {
    if (suffix == ext) return std::string(type);
  }
  return std::nullopt;
}

RangeAnswer parse_range_header(const std::optional<std::string>& header, std::uint64_t size) {
  if (!header || header->empty()) return WholeFile{};
  const std::string value = util::trim(*header);
  // The length is tested first so that the prefix compare sees six characters; the unit is matched
  // in any letter case.
  if (value.size() < 6 || util::to_lower_ascii(value.substr(0, 6)) != "bytes=") return WholeFile{};
  const std::string spec = util::trim(std::string_view(value).substr(6));
  if (spec.find(',') != std::string::npos) return WholeFile{};
  const auto dash = spec.find('-');
  if (dash == std::string::npos) return InvalidRange{};
  const std::string_view first = std::string_view(spec).substr(0, dash);
  const std::string_view second = std::string_view(spec).substr(dash + 1);
  // A sign or an inner space is refused here, so saturating_value sees digits only.
  if (!all_digits(first) || !all_digits(second)) return InvalidRange{};
  if (first.empty() && second.empty()) return InvalidRange{};
  if (first.empty()) {
    const std::uint64_t suffix = saturating_value(second);
    // A suffix range asks for the last bytes: of 2000, "-500" gives 1500 to 1999 and "-5000" the
    // whole file. An empty file is refused because size - 1 would wrap.
    if (suffix == 0 || size == 0) return InvalidRange{};
    return ByteSpan{suffix >= size ? 0 : size - suffix, size - 1};
  }
  const std::uint64_t start = saturating_value(first);
  // This also refuses an empty file, so size - 1 below cannot wrap.
  if (start >= size) return InvalidRange{};
  // An end past the file is cut back: for 1000 bytes, "200-5000" gives 200 to 999.
  const std::uint64_t end =
      second.empty() ? size - 1 : std::min(saturating_value(second), size - 1);
  if (end < start) return InvalidRange{};
  return ByteSpan{start, end};
}

Response serve_media(CatalogService& srv, const Request& request) {
  constexpr std::string_view kPrefix = "/media/";
  // The min keeps substr from throwing on a path shorter than the prefix.
  const std::string text = request.path.substr(std::min(kPrefix.size(), request.path.size()));
  const auto file_id = parse_route_id(text);
  if (!file_id) return invalid_file_id(text);
  if (*file_id <= 0) return error_response(404, "No file with that id", "unknown");

  ReadHandle read = srv.catalog()->reader();
  const std::optional<db::FileSource> row = db::get_file_source(read.conn(), *file_id);
  if (!row) return error_response(404, "No file with id=" + std::to_string(*file_id), "unknown");
  const std::string& mount_path = row->mount_path;
  const std::string& path = row->path;
  const auto content_type = media_mime_for(row->mime_type, path);
  if (!content_type) {
    return error_response(415, "This file is not a playable audio or video file.", "unsupported");
  }
  // Checked before opening, so an unplugged drive is answered as "offline" and not as "missing".
  if (file_availability(row->drive_connected, row->drive_seen, path) != "ONLINE") {
    return error_response(
        404, "This file is indexed, but its source drive is currently unavailable.", "offline");
  }
  // Opened once, so the size and the bytes come from the same file even if it is replaced.
  auto media = std::make_shared<OpenMedia>();
  // Only a live file inside its drive: a removed row's path, or a link out of the drive, may now
  // name anything on this computer.
  const bool live = row->status != FileStatus::kRemoved;
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the S_ISREG test below then
  // refuses it.
  media->fd = !live ? -1 : open_inside_root(path, mount_path, O_NONBLOCK);
  struct stat st {};
  if (media->fd < 0 || ::fstat(media->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return error_response(404, "This file may have been moved, renamed, or deleted.", "missing");
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);

  const RangeAnswer range = parse_range_header(request.header("Range"), size);
  if (std::holds_alternative<InvalidRange>(range)) {
    Response refused;
    // The refusal names the size, so the client can ask again with a range that fits.
    refused.status = 416;
    refused.content_type.clear();
    refused.headers = {{"Content-Range", "bytes */" + std::to_string(size)},
                       {"Accept-Ranges", "bytes"}};
    return refused;
  }
  Response answer;
  answer.content_type = *content_type;
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  std::uint64_t start = 0;
  std::uint64_t length = size;
  if (const auto* span = std::get_if<ByteSpan>(&range)) {
    answer.status = 206;
    start = span->start;
    // Both ends are inclusive, so 0 to 99 is 100 bytes.
    length = span->end - span->start + 1;
    answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(span->start) + "-" +
                                                     std::to_string(span->end) + "/" +
                                                     std::to_string(size));
  }
  answer.headers.emplace_back("Cache-Control", "no-store");
  // Only an empty file gets here with length 0, as a span holds at least one byte; it needs no
  // stream.
  if (length == 0) return answer;
  media->start = start;
  answer.stream = std::make_shared<StreamedBody>();
  answer.stream->length = length;
  answer.stream->block_size = kMediaChunkBytes;
  answer.stream->read = [media](std::uint64_t pos, char* out, std::size_t max) -> std::size_t {
    while (true) {
      // `pos` counts from the start of the range, hence the added media->start. pread takes its
      // own offset and does not depend on a shared file position.
      const ssize_t n = ::pread(media->fd, out, std::min(max, kMediaChunkBytes),
                                static_cast<off_t>(media->start + pos));
      if (n >= 0) return static_cast<std::size_t>(n);  // 0: the file shrank; the answer ends
      // An interrupted read is tried again; any other error ends the body like end of file.
      if (errno != EINTR) return 0;
    }
  };
  return answer;
}

// The handlers keep a reference to `srv`, which must outlive the router's use of them. HEAD runs
// the same handler, so its headers match those of GET.
void add_media_routes(Router& router, CatalogService& srv) {
  router.add("GET", "/media/{id}",
             [&srv](const Request& request) { return serve_media(srv, request); });
  router.add("HEAD", "/media/{id}",
             [&srv](const Request& request) { return serve_media(srv, request); });
}

}  // namespace lumatrove::server

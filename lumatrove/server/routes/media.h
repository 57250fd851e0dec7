// Media streaming: GET and HEAD /media/{id} with single byte ranges, copied from the file in
// pieces so a video is never held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/state.h"

namespace lumatrove::server {

inline constexpr std::size_t kMediaChunkBytes = 262144;

// The content type a cataloged file streams under: an audio or video MIME type as recorded, else
// the one its extension maps to; nothing when the file is not streamed.
std::optional<std::string> media_mime_for(const std::optional<std::string>& mime_type,
                                          const std::string& path);

// What a Range header asks of a file of `size` bytes.
struct WholeFile {
  bool operator==(const WholeFile&) const = default;
};
struct InvalidRange {
  bool operator==(const InvalidRange&) const = default;
};
struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  bool operator==(const ByteSpan&) const = default;
};
using RangeAnswer = std::variant<WholeFile, ByteSpan, InvalidRange>;

// One "bytes=" range; other units and several ranges give the whole file, anything malformed,
// reversed or past the end is invalid.
RangeAnswer parse_range_header(const std::optional<std::string>& header, std::uint64_t size);

// GET /media/{id} and HEAD /media/{id} (the frame drops the body for HEAD).
Response serve_media(CatalogService& srv, const Request& request);

// Adds GET /media/{id} and HEAD /media/{id}.
void add_media_routes(Router& router, CatalogService& srv);

}  // namespace lumatrove::server

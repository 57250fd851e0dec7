// The geocoder's compact gazetteer file: its writer, its validating reader, and the npm converter.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumatrove::location {

namespace fs = std::filesystem;

// File layout, all integers little-endian:
//   header:      magic "LTGAZET\0" (8 bytes), u32 version, u32 attribution bytes, u32 string count,
//                u32 string bytes, u32 point count, u32 reserved (0)
//   attribution: UTF-8 text naming the data's source and licence
//   strings:     (string count + 1) u32 offsets into the blob (first 0, last = string bytes,
//                non-decreasing), then the blob; string 0 is always ""
//   points:      per settlement f64 latitude, f64 longitude, u32 name, u32 first-level division,
//                u32 second-level division (string indexes), 2 bytes country code, 2 bytes zero
//   tree:        (version 2, when the header's last field, the node count, is the point count)
//                the nearest-settlement search tree in its node order (see SettlementTree): per
//                node f64 x, y, z of its point on the unit sphere, u32 settlement index, u8 split
//                axis (0 to 2), 3 bytes zero
// Version 1 files have no tree (their last header field is 0); readers build it themselves.
inline constexpr char kGazetteerMagic[8] = {'L', 'T', 'G', 'A', 'Z', 'E', 'T', '\0'};
inline constexpr std::uint32_t kGazetteerFormatVersion = 2;

// One settlement with its division names already resolved; empty text for a missing part.
struct GazetteerEntry {
  std::string name;
  double lat = 0.0;
  double lon = 0.0;
  std::string admin1;
  std::string admin2;
  std::string country_code;  // two letters, or empty
};

struct Gazetteer {
  std::string attribution;
  std::vector<GazetteerEntry> entries;
};

// The file's bytes for `gazetteer`, its search tree included. Throws ValueError for a country code that is neither empty nor
// two bytes, a non-finite coordinate, or more entries or text than the format's 32-bit fields hold.
std::string encode_gazetteer(const Gazetteer& gazetteer);

// Writes encode_gazetteer's bytes to `path` (mode 0644) through a temporary file renamed into
// place, so a reader never sees half a file; creates no folders. Throws ValueError as
// encode_gazetteer, std::filesystem::filesystem_error when the file cannot be written.
void write_gazetteer_file(const fs::path& path, const Gazetteer& gazetteer);

// The file's settlements read in place from bytes that validate as decode_gazetteer's do. Opened
// from a path, the file is mapped read-only, so its pages are the page cache's, shared by every
// process that reads the gazetteer instead of copied into each. Immutable, so safe to read from
// any thread.
class GazetteerView {
 public:
  // Maps the file and validates it. Throws FileNotFoundError when it cannot be read, else as
  // decode_gazetteer.
  static std::unique_ptr<const GazetteerView> open(const fs::path& path);
  // Over `bytes`, which the caller keeps alive and unchanged. Throws as decode_gazetteer.
  explicit GazetteerView(std::string_view bytes);
  GazetteerView(const GazetteerView&) = delete;
  GazetteerView& operator=(const GazetteerView&) = delete;

  std::string_view attribution() const;
  std::size_t size() const { return point_count_; }
  double lat(std::size_t i) const;
  double lon(std::size_t i) const;
  std::string_view name(std::size_t i) const { return text(i, 16); }
  std::string_view admin1(std::size_t i) const { return text(i, 20); }
  std::string_view admin2(std::size_t i) const { return text(i, 24); }
  // Two letters as stored, or empty.
  std::string_view country_code(std::size_t i) const;

  // Whether the file holds the search tree, and its node at `at` (tree order).
  struct TreeNode {
    std::array<double, 3> p;
    std::uint32_t entry;
    std::uint8_t axis;
  };
  bool has_tree() const { return tree_at_ != 0; }
  TreeNode tree_node(std::size_t at) const;

 private:
  // A file's read-only mapping, unmapped when it goes.
  struct Unmap {
    std::size_t bytes;
    void operator()(void* at) const noexcept;
  };
  using Mapping = std::unique_ptr<void, Unmap>;

  GazetteerView(std::string_view bytes, Mapping mapping);
  std::string_view text(std::size_t point, std::size_t field) const;

  std::string_view bytes_;
  Mapping mapping_;  // the file's mapping, unmapped with the view; null over caller bytes
  std::size_t offsets_at_ = 0;
  std::size_t blob_at_ = 0;
  std::size_t points_at_ = 0;
  std::size_t point_count_ = 0;
  std::size_t tree_at_ = 0;  // 0 without a tree
};

// Decodes and validates file bytes. Throws ValueError naming the first defect (wrong magic or
// version, sizes that disagree with the length, offsets or indexes out of range, bad coordinates).
Gazetteer decode_gazetteer(std::string_view bytes);

// Reads and decodes the file. Throws FileNotFoundError when it cannot be read, else as decode.
Gazetteer read_gazetteer_file(const fs::path& path);

// Builds entries from the npm package's JSON texts: `cities` an array of {"name", "lat", "lng",
// "country", "admin1", "admin2"} (coordinates as text or numbers), `admin1` and `admin2` arrays of
// {"code", "name"} keyed "CC.A1" and "CC.A1.A2". Unknown division codes give empty names, a country
// that is not two letters an empty code; a city without usable coordinates is left out. Throws
// ValueError on malformed JSON or a top-level value that is not an array.
std::vector<GazetteerEntry> entries_from_npm(std::string_view cities, std::string_view admin1,
                                             std::string_view admin2);

}  // namespace lumatrove::location

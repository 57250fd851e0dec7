// The plumbing under the office readers: an OOXML package's ZIP parts streamed through expat.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/extractors/zip_file.h"
#include "lumatrove/util/fs.h"

namespace lumatrove::extractors::office {

// Compressed size above which a package part is refused before it is decompressed.
inline constexpr std::uint64_t kMaxPartCompressedBytes = 536870912;

// Uncompressed bytes read from one part at most: the larger of a fixed floor and a multiple of the
// text budget. A part of markup with little text (a few KB compressed can hold gigabytes) is cut
// there; ordinary parts fill the text budget long before.
inline constexpr std::uint64_t kMinPartReadBytes = 32 * 1024 * 1024;
inline constexpr std::uint64_t kPartReadBytesPerChar = 64;

// The read cap of each part of a document with a text budget of `limit` characters.
std::uint64_t part_read_cap(std::int64_t limit);

// The file is not a usable package: extracted without content, never an error.
struct InvalidPackage : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The file system failed under the package: reported as failed with "OSError".
struct FileSystemFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A namespaced element or attribute name as expat reports it.
struct QName {
  std::string_view ns;
  std::string_view local;
};

// The value of attribute `wanted` (a full expat name) among expat's name/value pairs, or null.
const char* attribute(const char** attrs, std::string_view wanted);

// Receives one part's parse events. end() returning false stops the parse.
class XmlSink {
 public:
  virtual ~XmlSink() = default;
  virtual void start(QName, const char**) {}
  virtual bool end(QName name) = 0;
  // Character data; kept only between begin_text() and take_text(), and only up to the cap.
  void characters(std::string_view data);

 protected:
  explicit XmlSink(std::size_t max_text_bytes = SIZE_MAX) : max_text_bytes_(max_text_bytes) {}
  void begin_text();
  std::string take_text();
  std::size_t max_text_bytes() const { return max_text_bytes_; }

 private:
  std::size_t max_text_bytes_;
  bool collecting_ = false;
  std::string chars_;
};

// How a part's stream ended.
enum class PartEnd {
  kComplete,  // read to its end
  kStopped,   // the sink stopped it
  kCut,       // the read cap reached before either
};

// An open package, closed on destruction. Not thread-safe.
class Package {
 public:
  // Opens the ZIP archive behind `fd`, each part to be read up to `read_cap` bytes. Throws
  // InvalidPackage when it is none, FileSystemFailure when reading failed, std::bad_alloc.
  Package(const util::FileDescriptor& fd, std::string path, std::uint64_t read_cap);

  // The index of member `name`, or nothing.
  std::optional<zip_uint64_t> locate(std::string_view name) const;

  // Member names in archive order, with their indexes.
  std::vector<std::pair<std::string, zip_uint64_t>> members() const;

  // Refuses a part whose compressed size is above the cap (InvalidPackage "part {name} is
  // implausibly large"), then feeds it to `sink` until its end, the sink stops, or the read cap.
  // Throws InvalidPackage for malformed XML or a damaged member, FileSystemFailure,
  // RuntimeError for an encrypted member.
  PartEnd stream(zip_uint64_t index, std::string_view name, XmlSink& sink) const;

  // stream() of the part `name` when it exists; nothing when it does not.
  std::optional<PartEnd> stream_if_present(std::string_view name, XmlSink& sink) const;

 private:
  [[noreturn]] void raise(const zip_error_t* error) const;

  std::string path_;
  std::uint64_t read_cap_;
  ZipArchive archive_;
};

// A member "<prefix><digits>.xml", with its number in a form number_less() orders numerically.
struct NumberedPart {
  std::string name;
  zip_uint64_t index;
  std::string number;
};

// The number key of `digits`: leading zeros dropped ("0" for all zeros).
std::string number_key(std::string_view digits);

// Numeric order of number keys, whatever their length.
bool number_less(const std::string& a, const std::string& b);

// Members named exactly "<prefix><digits>.xml", in ascending numeric order.
std::vector<NumberedPart> numbered_parts(const Package& package, std::string_view prefix);

}  // namespace lumatrove::extractors::office

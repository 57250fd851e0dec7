// The audio extractor: track tags read through TagLib's property map, the stream length, and the
// scan-time waveform preview.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/extractors/base.h"
#include "lumatrove/extractors/media_previews.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::extractors {

// The "insight_source" word of an insight made from track tags.
inline constexpr const char* kAudioInsightSource = "taglib";

// What the tag reader finds in a file it recognises.
struct AudioFileTags {
  // Property names in upper case ("TITLE", "ARTIST", "ALBUM", "DATE", "GENRE", ...), each with
  // its values in file order; text is valid UTF-8.
  std::map<std::string, std::vector<std::string>> properties{};
  // The stream length, or 0 when the reader could not tell.
  std::int64_t length_ms = 0;
};

// Reads `path` through TagLib, choosing the format by extension and then by content. Nothing when
// no format recognises the file. Opens regular files only. Throws std::system_error when the file
// cannot be opened. Thread-safe.
std::optional<AudioFileTags> read_audio_tags(const std::string& path);

// True when this build can read audio tags (TagLib is linked in).
bool audio_tag_reader_available() noexcept;

// The track columns, title, author, duration and insight that `tags` give; members without a
// value stay empty.
models::FileMetadata audio_metadata(const AudioFileTags& tags);

// The year of a date tag: its first four characters, trimmed, read as a whole number; nothing
// when they are no number ("c. 1999").
std::optional<std::int64_t> year_of(const std::string& date);

struct AudioExtractorOptions {
  // Empty when no tag reader is present: only the waveform is written.
  std::function<std::optional<AudioFileTags>(const std::string&)> read_tags = read_audio_tags;
  PreviewWriter write_waveform = default_waveform_writer();
};

// Extractor for files of the "audio" handler. Stateless apart from its options; safe to share.
class AudioMetadataExtractor final : public BaseExtractor {
 public:
  explicit AudioMetadataExtractor(AudioExtractorOptions options = {});

  // Always extracted: the waveform's "thumbnail_path" when the settings name a thumbnail folder
  // and the preview registry gives the file's extension to the waveform engine, plus whatever
  // tags and length the tag reader finds. A file that cannot be read or recognised only loses
  // its tag keys. Never throws.
  models::ExtractResult extract(const models::HashedRecord& rec,
                                const models::ScanConfig* config = nullptr) const override;

 private:
  AudioExtractorOptions options_;
};

}  // namespace lumatrove::extractors

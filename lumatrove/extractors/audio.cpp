// The audio extractor: track tags read through TagLib's property map, the stream length, and the
// scan-time waveform preview.
#include "lumatrove/extractors/audio.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tdebuglistener.h>
#include <taglib/tfilestream.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/tstring.h>

#include "lumatrove/system/constants.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/preview/registry.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"

namespace lumatrove::extractors {

namespace {

// Fills a record's metadata with a waveform preview path and, when a tag reader is set, with track
// tags and stream length. extract runs these two steps in order inside run_guarded.
// read_audio_tags opens the file, wraps a duplicated descriptor in a DescriptorStream and copies
// TagLib's properties into AudioFileTags; audio_metadata then turns those into columns without
// touching the file. The logger and the TagLib listener are shared by the whole process and set up
// on first use.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.extractors.audio");
  return logger;
}

// TagLib reports damaged frames on standard error unless given a listener of its own.
class TagLibDebugToLog final : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String& msg) override {
    log().debug(util::trim(util::sanitize_utf8(msg.to8Bit(true))));
  }
};

void route_taglib_messages_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // TagLib keeps only the pointer, so the listener is static to outlive the call that installs
    // it.
    static TagLibDebugToLog listener;
    TagLib::setDebugListener(&listener);
  });
}

// A read-only TagLib stream over an already opened descriptor that answers the file's real path
// as its name, so TagLib still picks the format by extension while nothing but the checked
// regular file is ever read.
class DescriptorStream final : public TagLib::IOStream {
 public:
  // The `true` opens the inner stream read-only; the path only serves name() and is never opened
  // here.
  DescriptorStream(std::string path, int fd) : path_(std::move(path)), file_(fd, true) {}

  TagLib::FileName name() const override { return path_.c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override { return file_.readBlock(length); }
  // This and the other modifying overrides do nothing, so a write request from TagLib leaves the
  // file as it was.
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return file_.isOpen(); }
  void seek(long offset, Position p) override { file_.seek(offset, p); }
  void clear() override { file_.clear(); }
  long tell() const override { return file_.tell(); }
  long length() override { return file_.length(); }
  void truncate(long) override {}

 private:
  std::string path_;
  TagLib::FileStream file_;
};

std::string utf8_of(const TagLib::String& text) {
  return util::sanitize_utf8(text.to8Bit(true));
}

// The first value of the property that is not blank once trimmed.
std::optional<std::string> first_value(const AudioFileTags& tags, const std::string& key) {
  // The lookup is exact, so `key` must be upper case, as read_audio_tags stores it.
  const auto found = tags.properties.find(key);
  if (found == tags.properties.end()) return std::nullopt;
  for (const std::string& value : found->second) {
    std::string trimmed = util::trim(value);
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

std::string join_present(std::initializer_list<const std::optional<std::string>*> parts) {
  std::vector<std::string> present;
  for (const auto* part : parts) {
    // Absent parts are dropped before joining, so a missing album with genre "Jazz" gives "Jazz"
    // without a leading space.
    if (*part) present.push_back(**part);
  }
  return util::join(present, " ");
}

}  // namespace

std::optional<AudioFileTags> read_audio_tags(const std::string& path) {
  route_taglib_messages_once();
  // This descriptor closes itself at scope end, so TagLib's stream needs a duplicate of its own;
  // sharing one would close it twice.
  const util::FileDescriptor fd = util::open_regular_file(path);
  // TagLib's stream closes the descriptor it is given.
  const int copy = ::dup(fd.get());
  if (copy < 0) throw std::system_error(errno, std::generic_category(), path);
  DescriptorStream stream(path, copy);
  if (!stream.isOpen()) {
    ::close(copy);
    // A stream that did not open has not taken over the duplicate, hence the close by hand before
    // this throw.
    throw std::system_error(EIO, std::generic_category(), path);
  }
  // The FileRef does not own `stream`; declaring it after the stream means it is destroyed first,
  // while the stream is still valid.
  const TagLib::FileRef ref(&stream, true, TagLib::AudioProperties::Average);
  if (ref.isNull()) return std::nullopt;

  AudioFileTags tags;
  const TagLib::PropertyMap properties = ref.file()->properties();
  for (const auto& [key, values] : properties) {
    // Values are appended, so keys that become equal in upper case share one list instead of
    // replacing each other.
    std::vector<std::string>& out = tags.properties[utf8_of(key.upper())];
    for (const TagLib::String& value : values) out.push_back(utf8_of(value));
  }
  // Without audio properties length_ms stays 0, which audio_metadata treats as unknown.
  if (const TagLib::AudioProperties* audio = ref.audioProperties()) {
    tags.length_ms = audio->lengthInMilliseconds();
  }
  return tags;
}

bool audio_tag_reader_available() noexcept {
  return true;
}

std::optional<std::int64_t> year_of(const std::string& date) {
  // The second trim handles short years: "850 AD" is cut to "850 " and then read as 850.
  // "1999-05-01" gives "1999".
  const std::string head = util::trim(util::cp_cut(util::trim(date), 4));
  std::string_view digits = head;
  // The sign is noted before it is stripped from the view; "-500" becomes -500.
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Refuses a blank date as well as a lone sign, which would otherwise read as year 0.
  if (digits.empty()) return std::nullopt;
  std::int64_t year = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // At most four characters get here, so the value cannot exceed 9999 or overflow.
    year = year * 10 + (c - '0');
  }
  return negative ? -year : year;
}

models::FileMetadata audio_metadata(const AudioFileTags& tags) {
  models::FileMetadata meta;
  const std::optional<std::string> title = first_value(tags, "TITLE");
  const std::optional<std::string> artist = first_value(tags, "ARTIST");
  const std::optional<std::string> album = first_value(tags, "ALBUM");
  const std::optional<std::string> date = first_value(tags, "DATE");
  const std::optional<std::string> genre = first_value(tags, "GENRE");
  if (title) {
    meta.track_title = *title;
    meta.title = *title;
  }
  if (artist) {
    meta.track_artist = *artist;
    meta.author = *artist;
  }
  if (album) meta.track_album = *album;
  if (date) {
    if (const auto year = year_of(*date)) meta.track_year = *year;
  }
  if (genre) meta.track_genre = *genre;
  // Whole seconds, rounded down: 61900 ms gives 61. Anything under 1000 ms leaves the duration
  // unset rather than 0.
  if (tags.length_ms >= 1000) meta.duration_secs = tags.length_ms / 1000;

  std::string insight = join_present({&album, &genre});
  // Artist and title are used only when both album and genre are missing; a genre alone already
  // makes the insight.
  if (insight.empty()) insight = join_present({&artist, &title});
  if (!insight.empty()) {
    meta.insight_text = util::cp_cut(insight, kMaxInsightTextLen);
    meta.insight_source = kAudioInsightSource;
  }
  return meta;
}

AudioMetadataExtractor::AudioMetadataExtractor(AudioExtractorOptions options)
    : options_(std::move(options)) {}

models::ExtractResult AudioMetadataExtractor::extract(const models::HashedRecord& rec,
                                                      const models::ScanConfig* config) const {
  return run_guarded(rec, std::chrono::steady_clock::now(), [&] {
    models::FileMetadata meta;
    // The preview comes first, so its path is already in `meta` whatever happens to the tags.
    if (auto written = scan_time_preview(rec, config, preview::kEngineFfmpegWaveform,
                                         options_.write_waveform, "waveform", log())) {
      meta.thumbnail_path = *written;
    }
    // Calling an empty std::function would throw, so the result is returned here with 0 ms.
    if (!options_.read_tags) return extracted_result(rec, std::move(meta), 0);

    // The clock starts after the preview, so the reported time covers the tag work and not the
    // waveform.
    const auto start = std::chrono::steady_clock::now();
    std::optional<AudioFileTags> tags;
    try {
      tags = options_.read_tags(rec.path);
    } catch (...) {
      // Swallowing the failure here, inside the outer guard, keeps the record extracted along with
      // its thumbnail path.
      util::log_swallowed_failure(log(), "audio tag read", rec.path, "no tags",
                                  logging::Level::DEBUG);
    }
    // `tags` is empty both after a failed read and for a format TagLib does not recognise; `meta`
    // then passes through unchanged.
    if (tags) meta.merge(audio_metadata(*tags));
    return extracted_result(rec, std::move(meta), elapsed_ms(start));
  });
}

}  // namespace lumatrove::extractors

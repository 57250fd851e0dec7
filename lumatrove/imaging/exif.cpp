// exiv2 reads of make, model, description, ISO and the GPS position.
#include "lumatrove/imaging/exif.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include <exiv2/exiv2.hpp>

#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/text.h"

namespace lumatrove::imaging::exif {

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.extractors.exif");
  return logger;
}

// exiv2 prints its warnings on standard error by default; they go to the debug log instead.
void route_exiv2_messages() {
  // The exiv2 log level and handler are process-wide, so call_once sets them a single time even
  // when several threads start reading together. Both entry paths call this before they touch
  // exiv2.
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::warn);
    Exiv2::LogMsg::setHandler([](int, const char* message) {
      log().debug("exiv2: " + util::trim(message ? message : ""));
    });
  });
}

// An ASCII tag's stored count includes its terminating NUL, and some writers pad with more. Only
// trailing ones go here; a NUL inside the text is left to clean_text.
std::string strip_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// The result points into `data`, so it is valid only while `data` lives and is not modified; null
// means the tag is absent.
const Exiv2::Exifdatum* find(const Exiv2::ExifData& data, const char* key) {
  auto it = data.findKey(Exiv2::ExifKey(key));
  return it == data.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Exiv2::ExifData& data, const char* key) {
  const Exiv2::Exifdatum* d = find(data, key);
  if (!d) return std::nullopt;
  return clean_text(strip_nuls(d->value().toString()));
}

// One numeric member of a value: rationals divided exactly, integers as they are.
std::optional<double> number_at(const Exiv2::Value& value, long i) {
  const Exiv2::TypeId type = value.typeId();
  if (type == Exiv2::unsignedRational || type == Exiv2::signedRational) {
    const Exiv2::Rational r = value.toRational(i);
    // The ok flag reflects the latest conversion, so it is tested after toRational. A zero
    // denominator gives no number: 25/2 reads as 12.5, 0/0 as nothing.
    if (!value.ok() || r.second == 0) return std::nullopt;
    return static_cast<double>(r.first) / static_cast<double>(r.second);
  }
  const float f = value.toFloat(i);
  if (!value.ok() || !std::isfinite(f)) return std::nullopt;
  return static_cast<double>(f);
}

// Both the value and its hemisphere reference must be present, since without the reference the
// sign is unknown. An unreadable member stays in the list as nullopt, which makes dms_to_degrees
// reject the whole coordinate rather than shift minutes into the place of degrees.
std::optional<double> coordinate(const Exiv2::ExifData& data, const char* value_key,
                                 const char* ref_key) {
  const Exiv2::Exifdatum* value = find(data, value_key);
  const Exiv2::Exifdatum* ref = find(data, ref_key);
  if (!value || !ref) return std::nullopt;
  std::vector<std::optional<double>> parts;
  const long n = std::min<long>(value->count(), 3);
  for (long i = 0; i < n; ++i) parts.push_back(number_at(value->value(), i));
  // dms_to_degrees compares the reference exactly, so "S" padded with NULs or spaces must be
  // reduced to "S" or the sign would be lost.
  std::string r = strip_nuls(ref->toString());
  while (!r.empty() && r.back() == ' ') r.pop_back();
  return dms_to_degrees(parts, r);
}

ExifTags tags_of(const Exiv2::ExifData& data) {
  ExifTags out;
  out.empty = data.empty();
  if (out.empty) return out;
  out.make = text_of(data, "Exif.Image.Make");
  out.model = text_of(data, "Exif.Image.Model");
  out.description = text_of(data, "Exif.Image.ImageDescription");
  if (const Exiv2::Exifdatum* d = find(data, "Exif.Image.Orientation")) {
    out.has_orientation = true;
    // A tag with several values, or one that does not convert, leaves has_orientation true and
    // orientation unset; has_invalid_orientation then reports it as invalid.
    if (d->count() == 1) {
      const long v = d->toLong(0);
      if (d->value().ok()) out.orientation = v;
    }
  }
  // The top-level directory is tried first, and the first value that converts wins; an unusable
  // one there falls through to the Exif sub-directory.
  for (const char* key : {"Exif.Image.ISOSpeedRatings", "Exif.Photo.ISOSpeedRatings"}) {
    const Exiv2::Exifdatum* d = find(data, key);
    if (!d || d->count() < 1) continue;
    const long v = d->toLong(0);
    if (d->value().ok()) {
      out.iso = v;
      break;
    }
  }
  // One tag of the GPS group is enough, so has_gps can be true while every part of the position
  // stays unset.
  for (const auto& datum : data) {
    if (datum.groupName() == "GPSInfo") {
      out.has_gps = true;
      break;
    }
  }
  if (!out.has_gps) return out;
  // A failure part-way keeps what was read before it.
  try {
    // Each part is stored as soon as it is read: if the longitude throws, the latitude stays and
    // the altitude is not tried.
    out.gps.lat = coordinate(data, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef");
    out.gps.lon = coordinate(data, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef");
    if (const Exiv2::Exifdatum* alt = find(data, "Exif.GPSInfo.GPSAltitude");
        alt && alt->count() > 0) {
      std::optional<double> metres = number_at(alt->value(), 0);
      const Exiv2::Exifdatum* ref = find(data, "Exif.GPSInfo.GPSAltitudeRef");
      // Reference 1 marks an altitude below sea level: 430/10 with reference 1 gives -43.0. With
      // no reference the value stays positive.
      if (metres && ref && ref->count() > 0 && ref->toLong(0) == 1) metres = -*metres;
      out.gps.altitude = metres;
    }
  } catch (const std::exception& e) {
    log().debug(std::string("GPS directory read stopped: ") + e.what());
  }
  return out;
}

ExifTags read_exif_at(const std::string& path) {
  route_exiv2_messages();
  try {
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
    if (!image.get()) return {};
    image->readMetadata();
    return tags_of(image->exifData());
  } catch (const std::exception& e) {
    log().debug("EXIF read failed: " + path + " | " + e.what());
    return {};
  }
}

}  // namespace

std::string clean_text(std::string_view bytes) {
  const std::u32string decoded = util::utf8_to_u32(util::decode_utf8_replacing(bytes));
  std::u32string kept;
  kept.reserve(decoded.size());
  for (const char32_t cp : decoded) {
    // The test runs on decoded code points, not bytes, because 0x80 to 0x9F also occur as
    // continuation bytes: "É" is C3 89 and must survive. Carriage returns are dropped, tabs and
    // newlines kept.
    const bool control = (cp < 0x20 && cp != U'\t' && cp != U'\n') || (cp >= 0x7F && cp <= 0x9F);
    if (!control) kept.push_back(cp);
  }
  return util::u32_to_utf8(kept);
}

bool has_invalid_orientation(const ExifTags& tags) {
  // No orientation tag gives false; a stored 6 gives false, while 0, 9 or a tag without a usable
  // value gives true.
  return tags.has_orientation &&
         !(tags.orientation && *tags.orientation >= 1 && *tags.orientation <= 8);
}

std::optional<double> dms_to_degrees(const std::vector<std::optional<double>>& parts,
                                     std::string_view ref) {
  if (parts.empty()) return std::nullopt;
  double value = 0;
  if (parts.size() == 1) {
    if (!parts[0]) return std::nullopt;
    value = *parts[0];
  } else {
    // Degrees, minutes and seconds are summed by weight: 48, 51, 30 gives 48 + 0.85 + 0.00833 =
    // 48.85833, and "S" turns it into -48.85833. Two members simply leave out the seconds; members
    // past the third are ignored.
    const double scale[3] = {1.0, 60.0, 3600.0};
    for (std::size_t i = 0; i < 3; ++i) {
      if (i >= parts.size()) break;
      if (!parts[i]) return std::nullopt;
      value += *parts[i] / scale[i];
    }
  }
  if (!std::isfinite(value)) return std::nullopt;
  if (ref == "S" || ref == "W") value = -value;
  return value;
}

ExifTags parse_exif_block(std::string_view block) {
  route_exiv2_messages();
  // The explicit length 6 keeps the two NULs in the view; built from the literal alone it would
  // end after "Exif".
  static constexpr std::string_view kHeader("Exif\0\0", 6);
  if (block.starts_with(kHeader)) block.remove_prefix(kHeader.size());
  // A TIFF header takes 8 bytes, so anything shorter cannot hold a directory. The test follows the
  // prefix removal: 13 bytes with the prefix leave 7 and give empty tags.
  if (block.size() < 8) return {};
  try {
    Exiv2::ExifData data;
    Exiv2::ExifParser::decode(data, reinterpret_cast<const Exiv2::byte*>(block.data()),
                              static_cast<uint32_t>(block.size()));
    return tags_of(data);
  } catch (const std::exception& e) {
    log().debug(std::string("EXIF block did not parse: ") + e.what());
    return {};
  }
}

ExifTags read_exif(const util::FileDescriptor& file) {
  // exiv2 opens by name: the descriptor's own name reaches the inode that was checked, so a file
  // swapped for a pipe or a device after the check is never opened.
  return read_exif_at("/dev/fd/" + std::to_string(file.get()));
}

ExifTags read_exif_file(const std::filesystem::path& path) {
  try {
    // The temporary descriptor lives until read_exif returns, so the number in its /dev/fd name
    // stays open for the whole read. The catch below covers a failed open; read_exif_at handles
    // exiv2's own errors.
    return read_exif(util::open_regular_file(path));
  } catch (const std::exception& e) {
    log().debug("EXIF read failed: " + path.string() + " | " + e.what());
    return {};
  }
}

}  // namespace lumatrove::imaging::exif

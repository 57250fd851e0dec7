// exiv2 reads of make, model, description, ISO and the GPS position.
#include "lumatrove/extractors/exif.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include <exiv2/exiv2.hpp>

namespace lumatrove::extractors::exif {

namespace {

// The log level is global to exiv2, so this mutes the library for the whole process. Both entry
// points call it before parsing, and call_once makes that sound from several threads.
void quiet_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });
}

// Only NULs at the end go: "Canon\0\0" becomes "Canon", while one in the middle stays.
std::string strip_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// The pointer refers into `data`, so it must not outlive it or be kept across a change to it.
const Exiv2::Exifdatum* find(const Exiv2::ExifData& data, const char* key) {
  auto it = data.findKey(Exiv2::ExifKey(key));
  return it == data.end() ? nullptr : &*it;
}

// An absent tag answers nothing, whereas a tag holding only padding answers an empty string.
std::optional<std::string> text_of(const Exiv2::ExifData& data, const char* key) {
  const Exiv2::Exifdatum* d = find(data, key);
  if (!d) return std::nullopt;
  return strip_nuls(d->value().toString());
}

// One numeric member of a value: rationals divided exactly, integers as they are.
std::optional<double> number_at(const Exiv2::Value& value, long i) {
  const Exiv2::TypeId type = value.typeId();
  if (type == Exiv2::unsignedRational || type == Exiv2::signedRational) {
    // Dividing in double keeps digits that toFloat would lose. A zero denominator answers nothing,
    // which in turn voids the whole coordinate in dms_to_degrees.
    const Exiv2::Rational r = value.toRational(i);
    // ok() reports on the conversion just made, so it has to be read after toRational.
    if (!value.ok() || r.second == 0) return std::nullopt;
    return static_cast<double>(r.first) / static_cast<double>(r.second);
  }
  const float f = value.toFloat(i);
  if (!value.ok() || !std::isfinite(f)) return std::nullopt;
  return static_cast<double>(f);
}

std::optional<double> coordinate(const Exiv2::ExifData& data, const char* value_key,
                                 const char* ref_key) {
  const Exiv2::Exifdatum* value = find(data, value_key);
  const Exiv2::Exifdatum* ref = find(data, ref_key);
  // Without its reference the hemisphere is unknown, so the coordinate is dropped rather than
  // taken as north or east.
  if (!value || !ref) return std::nullopt;
  std::vector<std::optional<double>> parts;
  const long n = std::min<long>(value->count(), 3);
  for (long i = 0; i < n; ++i) parts.push_back(number_at(value->value(), i));
  // dms_to_degrees compares the reference exactly, so padding must go first: "S\0" or "S " would
  // otherwise miss the sign change.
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
  // The Image key wins when both are usable. A value that is empty or does not convert falls
  // through to the Photo key.
  for (const char* key : {"Exif.Image.ISOSpeedRatings", "Exif.Photo.ISOSpeedRatings"}) {
    const Exiv2::Exifdatum* d = find(data, key);
    if (!d || d->count() < 1) continue;
    const long v = d->toLong(0);
    if (d->value().ok()) {
      out.iso = v;
      break;
    }
  }
  // One tag of the GPS group is enough to set has_gps, so it can be true while the coordinates
  // below stay unset.
  for (const auto& datum : data) {
    if (datum.groupName() == "GPSInfo") {
      out.has_gps = true;
      break;
    }
  }
  if (!out.has_gps) return out;
  // A failure part-way keeps what was read before it.
  try {
    // Each field is assigned as soon as it is read, so a throw on the longitude still leaves the
    // latitude in place.
    out.gps.lat = coordinate(data, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef");
    out.gps.lon = coordinate(data, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef");
    if (const Exiv2::Exifdatum* alt = find(data, "Exif.GPSInfo.GPSAltitude");
        alt && alt->count() > 0) {
      std::optional<double> metres = number_at(alt->value(), 0);
      const Exiv2::Exifdatum* ref = find(data, "Exif.GPSInfo.GPSAltitudeRef");
      // Reference 1 means below sea level: 12.5 becomes -12.5. A missing reference leaves the
      // altitude positive.
      if (metres && ref && ref->count() > 0 && ref->toLong(0) == 1) metres = -*metres;
      out.gps.altitude = metres;
    }
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace

// One part is taken as decimal degrees; two or three are degrees, minutes and seconds. For 40, 26,
// 46 with "S" the sum is 40 + 26/60 + 46/3600 = 40.44611, answered as -40.44611.
std::optional<double> dms_to_degrees(const std::vector<std::optional<double>>& parts,
                                     std::string_view ref) {
  if (parts.empty()) return std::nullopt;
  double value = 0;
  if (parts.size() == 1) {
    if (!parts[0]) return std::nullopt;
    value = *parts[0];
  } else {
    const double scale[3] = {1.0, 60.0, 3600.0};
    for (std::size_t i = 0; i < 3; ++i) {
      if (i >= parts.size()) break;
      // A missing part voids the result instead of counting as zero, which would place the
      // position slightly wrong.
      if (!parts[i]) return std::nullopt;
      value += *parts[i] / scale[i];
    }
  }
  if (!std::isfinite(value)) return std::nullopt;
  if (ref == "S" || ref == "W") value = -value;
  return value;
}

ExifTags parse_exif_block(std::string_view block) {
  quiet_exiv2();
  // The explicit length is needed because the literal holds NULs; without it the view would end
  // after "Exif".
  static constexpr std::string_view kHeader("Exif\0\0", 6);
  // Offsets inside the block count from the TIFF header, so the prefix must be removed before
  // decoding.
  if (block.substr(0, 6) == kHeader) block.remove_prefix(6);
  // A TIFF header alone takes 8 bytes, so anything shorter cannot hold tags.
  if (block.size() < 8) return {};
  try {
    Exiv2::ExifData data;
    Exiv2::ExifParser::decode(data, reinterpret_cast<const Exiv2::byte*>(block.data()),
                              static_cast<uint32_t>(block.size()));
    return tags_of(data);
  } catch (const std::exception&) {
    return {};
  }
}

ExifTags read_exif_file(const std::filesystem::path& path) {
  quiet_exiv2();
  try {
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path.string());
    if (!image.get()) return {};
    // exifData() has nothing from the file until readMetadata() has run.
    image->readMetadata();
    return tags_of(image->exifData());
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace lumatrove::extractors::exif

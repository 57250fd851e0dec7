// Writes the binary seeds of the kept corpora (weight files and EXIF blocks) into the corpus
// folders under the folder given: `fuzz_write_seeds fuzz/corpus`. The text seeds are kept as
// written by hand.
#include <exiv2/exiv2.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "lumatrove/vision/safetensors.h"
#include "lumatrove/vision/state_dict.h"

namespace fs = std::filesystem;
using namespace lumatrove::vision;

namespace {

// Creates the missing folders first, because ofstream does not make them. Opening for output
// truncates, so a second run replaces a seed instead of appending to it.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each tensor holds as many values as the product of its shape: 2*1*2 gives four, {2} gives two,
// and the empty shape is a scalar with one. The int64 tensor also keeps its value as a float.
StateDict small_dict() {
  StateDict dict;
  dict["conv.weight"] = {"float32", {2, 1, 2}, {0.5f, -1.25f, 3.0f, 1e-7f}};
  dict["conv.bias"] = {"float32", {2}, {0.25f, -0.75f}};
  dict["bn.num_batches_tracked"] = {"int64", {}, {7.0f}};
  return dict;
}

// The byte order is a parameter so that one set of tags can give both a little-endian and a
// big-endian seed.
std::string exif_block(const Exiv2::ExifData& data, Exiv2::ByteOrder order) {
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, order, data);
  return std::string(blob.begin(), blob.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_write_seeds CORPUS_FOLDER\n");
    return 2;
  }
  const fs::path root(argv[1]);

  write(root / "state_dict/zip.pt", state_dict_bytes(small_dict(), StateDictFormat::zip));
  write(root / "state_dict/legacy.pt", state_dict_bytes(small_dict(), StateDictFormat::legacy));
  StateDict empty;
  write(root / "state_dict/empty_zip.pt", state_dict_bytes(empty, StateDictFormat::zip, "e"));

  const fs::path tensors = root / "safetensors/small.safetensors";
  // write_safetensors is given the path itself and does not go through write(), so its folder is
  // made here.
  fs::create_directories(tensors.parent_path());
  write_safetensors(tensors, {{"a", {2, 2}, {1.0f, 2.0f, -3.0f, 0.5f}}, {"b", {3}, {0.0f, 1.0f, 2.0f}}},
                    {{"format", "pt"}});
  // One F16 tensor and one BF16 tensor, written by hand.
  std::string header =
      R"({"h":{"dtype":"F16","shape":[2],"data_offsets":[0,4]},)"
      R"("b":{"dtype":"BF16","shape":[1,2],"data_offsets":[4,8]},"__metadata__":{"k":"v"}})";
  std::string bytes;
  // The format begins with the header's length as eight little-endian bytes. A header of 300
  // bytes, for instance, would give 2c 01 and then six zeros.
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((header.size() >> (8 * i)) & 0xff);
  bytes += header;
  // The explicit length is needed because the data starts with a NUL, where a plain C string would
  // end. Its eight bytes match the offsets in the header: two 2-byte elements at 0 to 4 and two at
  // 4 to 8.
  bytes += std::string("\x00\x3c\x00\xc0\x80\x3f\x00\x40", 8);
  write(root / "safetensors/half.safetensors", bytes);

  Exiv2::ExifData photo;
  photo["Exif.Image.Make"] = "Camera Maker";
  photo["Exif.Image.Model"] = "Model 7";
  photo["Exif.Image.ImageDescription"] = "A beach\tat dusk";
  photo["Exif.Image.Orientation"] = uint16_t(6);
  photo["Exif.Photo.ISOSpeedRatings"] = uint16_t(400);
  photo["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  Exiv2::URationalValue lat;
  // Degrees, minutes and seconds as fractions: 48 + 51/60 + 30.24/3600 is about 48.8584 north.
  lat.read("48/1 51/1 3024/100");
  photo["Exif.GPSInfo.GPSLatitude"] = lat;
  photo["Exif.GPSInfo.GPSLongitudeRef"] = "W";
  Exiv2::URationalValue lon;
  // 2 + 17/60 + 40.2/3600 is about 2.2945, and the "W" reference makes it negative as a signed
  // longitude.
  lon.read("2/1 17/1 4020/100");
  photo["Exif.GPSInfo.GPSLongitude"] = lon;
  // Reference 1 means below sea level, so the altitude of 35/1 stands for -35 metres.
  photo["Exif.GPSInfo.GPSAltitudeRef"] = uint8_t(1);
  Exiv2::URationalValue alt;
  alt.read("35/1");
  photo["Exif.GPSInfo.GPSAltitude"] = alt;
  write(root / "exif/photo_le.exif", exif_block(photo, Exiv2::littleEndian));
  write(root / "exif/photo_be_prefixed.exif",
        std::string("Exif\0\0", 6) + exif_block(photo, Exiv2::bigEndian));
  Exiv2::ExifData odd;
  // EXIF defines orientations 1 to 8, so 9 is out of range. The make adds an escape character and
  // a byte that UTF-8 never allows, so this one seed exercises both the orientation check and the
  // text cleaning.
  odd["Exif.Image.Orientation"] = uint16_t(9);
  odd["Exif.Image.Make"] = "\x1b[31mred\xff";
  write(root / "exif/odd_orientation.exif", exif_block(odd, Exiv2::littleEndian));
  return 0;
}

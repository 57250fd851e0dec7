// The weight-file format: the header is checked whole before any tensor data is touched, so a
// damaged or hostile file is refused with its reason instead of read out of bounds.
#include "lumatrove/vision/safetensors.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

namespace lumatrove::vision {

namespace {

// A header larger than this is not a weight file's.
constexpr std::uint64_t kMaxHeaderBytes = 100ull * 1024 * 1024;

// Being noreturn, it lets the checks below carry on as if their condition held, without a return
// after each call.
[[noreturn]] void damaged(const fs::path& path, const std::string& reason) {
  throw SafetensorsError("damaged safetensors file " + path.string() + ": " + reason);
}

// Widens a 16-bit float by moving its fields: 1 sign bit, 5 exponent bits with bias 15 and 10
// mantissa bits become 1, 8 with bias 127, and 23. Each half value has an exact float.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1fu;
  std::uint32_t mantissa = h & 0x3ffu;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      // Keeps the sign, so negative zero stays negative.
      bits = sign;
    } else {  // subnormal: normalise it
      // A subnormal has no implied leading 1, so the mantissa is shifted until bit 10 is set, and
      // the exponent drops by one per shift. For 0x0001 that takes 10 shifts: 113 - 10 = 103,
      // which is 2^(103 - 127) = 2^-24.
      exponent = 127 - 15 + 1;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      // Drops the leading 1, which a normal float implies and does not store.
      mantissa &= 0x3ffu;
      bits = sign | (exponent << 23) | (mantissa << 13);
    }
  } else if (exponent == 0x1f) {
    // An all-ones exponent is infinity when the mantissa is zero and NaN otherwise; the mantissa
    // bits are carried over to keep them apart.
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else {
    // Moves the exponent to the new bias: 0x3C00 has exponent 15, giving 15 + 112 = 127, which is
    // 1.0.
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace

// An empty shape is a scalar and counts 1; a zero dimension gives 0. The product is not checked
// here: for entries of a SafetensorsFile the constructor has already refused one beyond the int64
// range.
std::int64_t TensorEntry::element_count() const {
  std::int64_t count = 1;
  for (std::int64_t dim : shape) count *= dim;
  return count;
}

// Zero means an unknown dtype, which the constructor reports as damage.
std::size_t dtype_size(const std::string& dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL") return 1;
  return 0;
}

// Keeps the header's contents but no tensor data. Reads open the file again by its path, so it
// must stay in place and unchanged while this object is used.
SafetensorsFile::SafetensorsFile(const fs::path& path) : path_(path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OsError("cannot open " + path.string() + ": " + std::strerror(errno));
  std::error_code ec;
  const std::uint64_t file_size = fs::file_size(path, ec);
  if (ec) throw OsError("cannot read " + path.string() + ": " + ec.message());
  // Also keeps file_size - 8 below from wrapping round to a huge value.
  if (file_size < 8) damaged(path, "shorter than its 8-byte header length");
  unsigned char length_bytes[8];
  if (!in.read(reinterpret_cast<char*>(length_bytes), 8)) damaged(path, "unreadable header");
  std::uint64_t header_len = 0;
  // The length is little-endian, so the loop starts at the last byte. Bytes 10 02 followed by six
  // zeros give 0x0210 = 528.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | length_bytes[i];
  // Both limits are tested before the header string is allocated, so a false length cannot ask for
  // huge memory.
  if (header_len > kMaxHeaderBytes || header_len > file_size - 8) {
    damaged(path, "header length " + std::to_string(header_len) + " exceeds the file");
  }
  std::string header(header_len, '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(header_len))) {
    damaged(path, "header cut short");
  }
  data_start_ = 8 + header_len;
  const std::uint64_t data_size = file_size - data_start_;

  // With exceptions turned off, bad JSON gives a discarded value, and the error can name the file.
  nlohmann::json doc = nlohmann::json::parse(header, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) damaged(path, "header is not a JSON object");
  std::vector<const TensorEntry*> by_offset;
  for (auto& [name, value] : doc.items()) {
    if (name == "__metadata__") {
      if (!value.is_object()) damaged(path, "__metadata__ is not an object");
      for (auto& [key, text] : value.items()) {
        if (!text.is_string()) damaged(path, "metadata value of " + key + " is not text");
        metadata_[key] = text.get<std::string>();
      }
      continue;
    }
    if (!value.is_object()) damaged(path, "entry " + name + " is not an object");
    TensorEntry entry;
    entry.name = name;
    const auto dtype = value.find("dtype");
    const auto shape = value.find("shape");
    const auto offsets = value.find("data_offsets");
    if (dtype == value.end() || !dtype->is_string()) damaged(path, name + " has no dtype");
    entry.dtype = dtype->get<std::string>();
    const std::size_t element_size = dtype_size(entry.dtype);
    if (element_size == 0) damaged(path, name + " has unknown dtype " + entry.dtype);
    if (shape == value.end() || !shape->is_array()) damaged(path, name + " has no shape");
    std::uint64_t elements = 1;
    for (const auto& dim : *shape) {
      // Refuses negative numbers, fractions and text.
      if (!dim.is_number_unsigned()) damaged(path, name + " has an invalid shape");
      const std::uint64_t size = dim.get<std::uint64_t>();
      // Divides instead of multiplying, so the test itself cannot overflow; a zero size is let
      // through first to avoid dividing by it.
      if (size != 0 && elements > std::numeric_limits<std::int64_t>::max() / size) {
        damaged(path, name + " has an impossibly large shape");
      }
      elements *= size;
      entry.shape.push_back(static_cast<std::int64_t>(size));
    }
    if (offsets == value.end() || !offsets->is_array() || offsets->size() != 2 ||
        !(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned()) {
      damaged(path, name + " has no valid data_offsets");
    }
    entry.begin = (*offsets)[0].get<std::uint64_t>();
    entry.end = (*offsets)[1].get<std::uint64_t>();
    // Offsets count from the start of the data section, not of the file. Testing their order here
    // keeps end - begin below from wrapping.
    if (entry.begin > entry.end || entry.end > data_size) {
      damaged(path, name + " data range lies outside the file");
    }
    // An F32 tensor of shape [2, 3] must span 6 * 4 = 24 bytes. The reads rely on this: they size
    // buffers by element count but read by byte range.
    if (elements > std::numeric_limits<std::uint64_t>::max() / element_size ||
        entry.end - entry.begin != elements * element_size) {
      damaged(path, name + " byte size does not match its shape and dtype");
    }
    tensors_.emplace(name, std::move(entry));
  }
  // Collected once the map is filled, so the pointers refer to the stored entries and not to the
  // loop's moved-from ones.
  for (const auto& [name, entry] : tensors_) by_offset.push_back(&entry);
  std::sort(by_offset.begin(), by_offset.end(),
            [](const TensorEntry* a, const TensorEntry* b) { return a->begin < b->begin; });
  // After sorting, comparing neighbours is enough. Ranges 0-24 and 24-40 may touch, 0-24 and 20-40
  // are refused, and gaps are allowed.
  for (std::size_t i = 1; i < by_offset.size(); ++i) {
    if (by_offset[i]->begin < by_offset[i - 1]->end) {
      damaged(path, by_offset[i]->name + " overlaps " + by_offset[i - 1]->name);
    }
  }
}

// The caller provides room for element_count() floats, and the entry must come from this file.
// Each call opens its own stream, so calls share no read position.
void SafetensorsFile::read_floats_into(const TensorEntry& entry, float* out) const {
  const std::size_t count = static_cast<std::size_t>(entry.element_count());
  std::ifstream in(path_, std::ios::binary);
  if (!in) throw OsError("cannot open " + path_.string() + ": " + std::strerror(errno));
  in.seekg(static_cast<std::streamoff>(data_start_ + entry.begin));
  const std::size_t bytes = entry.end - entry.begin;
  auto read = [&](void* dest) {
    if (!in.read(static_cast<char*>(dest), static_cast<std::streamsize>(bytes))) {
      damaged(path_, entry.name + " data cut short");
    }
  };
  if (entry.dtype == "F32") {
    // Goes straight into the caller's buffer, with no copy or conversion.
    read(out);
    return;
  }
  if (entry.dtype == "F16" || entry.dtype == "BF16") {
    std::vector<std::uint16_t> raw(count);
    read(raw.data());
    const bool bf16 = entry.dtype == "BF16";
    for (std::size_t i = 0; i < count; ++i) {
      // BF16 is the upper half of a 32-bit float, so a shift restores it: 0x3F80 becomes
      // 0x3F800000, which is 1.0.
      out[i] = bf16 ? std::bit_cast<float>(static_cast<std::uint32_t>(raw[i]) << 16)
                    : half_to_float(raw[i]);
    }
    return;
  }
  if (entry.dtype == "F64") {
    std::vector<double> raw(count);
    read(raw.data());
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(raw[i]);
    return;
  }
  // Integer and BOOL tensors end here, with the output untouched.
  throw SafetensorsError(entry.name + " has dtype " + entry.dtype + ", not a float type");
}

std::vector<float> SafetensorsFile::read_floats(const std::string& name) const {
  const auto it = tensors_.find(name);
  if (it == tensors_.end()) throw LookupError("no tensor named " + name);
  std::vector<float> values(static_cast<std::size_t>(it->second.element_count()));
  read_floats_into(it->second, values.data());
  return values;
}

void write_safetensors(const fs::path& path, const std::vector<TensorToWrite>& tensors,
                       const std::map<std::string, std::string>& metadata) {
  // The ordered form keeps insertion order, so the header lists tensors in the order their data is
  // written.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  std::uint64_t offset = 0;
  for (const TensorToWrite& tensor : tensors) {
    // Each range begins where the last one ended: tensors of 6 and 2 floats get 0-24 and 24-32.
    // The shape is written as given, so its product must equal the number of values or
    // SafetensorsFile will refuse the file.
    const std::uint64_t bytes = tensor.values.size() * sizeof(float);
    header[tensor.name] = {
        {"dtype", "F32"}, {"shape", tensor.shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string text = header.dump();
  // Pads the header so the data section starts 8-byte aligned.
  while ((8 + text.size()) % 8 != 0) text.push_back(' ');
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw OsError("cannot write " + path.string() + ": " + std::strerror(errno));
  unsigned char length_bytes[8];
  // Taken after padding, because readers find the data at 8 plus this length.
  std::uint64_t length = text.size();
  for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<unsigned char>(length >> (8 * i));
  out.write(reinterpret_cast<const char*>(length_bytes), 8);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Must follow the same order as the offsets loop above, since nothing in the data section names
  // its tensor.
  for (const TensorToWrite& tensor : tensors) {
    out.write(reinterpret_cast<const char*>(tensor.values.data()),
              static_cast<std::streamsize>(tensor.values.size() * sizeof(float)));
  }
  // A failed write leaves the stream in a failed state, so this one test covers all the writes
  // above as well as the flush.
  if (!out.flush()) throw OsError("cannot write " + path.string());
}

}  // namespace lumatrove::vision

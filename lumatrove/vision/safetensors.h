// A reader and writer of the ".safetensors" weight format: an 8-byte little-endian header length,
// a JSON header naming each tensor's dtype, shape and byte range, then the raw data. The reader
// validates the whole header before any tensor is read. Torch-free.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lumatrove/util/errors.h"

namespace lumatrove::vision {

namespace fs = std::filesystem;

// A weight file that is damaged or not in the format; the message says what is wrong.
class SafetensorsError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "SafetensorsError"; }
};

struct TensorEntry {
  std::string name;
  std::string dtype;  // "F32", "F16", "BF16", ...
  std::vector<std::int64_t> shape;
  std::uint64_t begin = 0;  // byte range within the data section
  std::uint64_t end = 0;

  std::int64_t element_count() const;
};

// Bytes per element of a dtype the format defines; 0 for an unknown one.
std::size_t dtype_size(const std::string& dtype);

class SafetensorsFile {
 public:
  // Reads and checks the header: its length within the file, valid JSON, known dtypes, shapes of
  // non-negative sizes, byte ranges inside the data section, of shape x dtype size bytes and not
  // overlapping. Throws OsError when the file cannot be read, SafetensorsError when it is damaged.
  explicit SafetensorsFile(const fs::path& path);

  const fs::path& path() const { return path_; }
  // Tensors by name.
  const std::map<std::string, TensorEntry>& tensors() const { return tensors_; }
  // The header's "__metadata__" text pairs (empty when absent).
  const std::map<std::string, std::string>& metadata() const { return metadata_; }

  // The tensor's values as floats (F32, F16 and BF16; F64 narrowed). Throws SafetensorsError for
  // another dtype or a short read, LookupError for an unknown name.
  std::vector<float> read_floats(const std::string& name) const;
  // Reads the tensor's values straight into `out` (element_count floats).
  void read_floats_into(const TensorEntry& entry, float* out) const;

 private:
  fs::path path_;
  std::uint64_t data_start_ = 0;
  std::map<std::string, TensorEntry> tensors_;
  std::map<std::string, std::string> metadata_;
};

// One tensor to write as F32.
struct TensorToWrite {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// Writes `tensors` as F32 in the given order with `metadata`. Throws OsError.
void write_safetensors(const fs::path& path, const std::vector<TensorToWrite>& tensors,
                       const std::map<std::string, std::string>& metadata = {});

}  // namespace lumatrove::vision

// A reader of PyTorch state dicts as `torch.save` writes them: the zip archive of current torch
// versions ("<name>/data.pkl" plus one record per storage) and the older single-stream form (a
// magic number, three pickles, then the raw storages). The pickle is interpreted here, by a
// small machine that knows only what a state dict is made of (ordered dicts, tensors rebuilt
// from storages, numbers, text, tuples and lists); any other global it names is refused, so no
// code of the file is ever run. Torch-free.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lumatrove/util/errors.h"

namespace lumatrove::vision {

namespace fs = std::filesystem;

// A file that is not a state dict this reader takes; the message says why.
class StateDictError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "StateDictError"; }
};

// One tensor of a state dict, its values widened or narrowed to float whatever its stored type.
struct StoredTensor {
  std::string dtype;  // "float32", "float16", "bfloat16", "float64", "int64", "int32", "uint8", ...
  std::vector<std::int64_t> shape;
  std::vector<float> values;  // row-major, element_count() of them

  bool is_floating() const;
  std::int64_t element_count() const;
};

// Tensors by entry name, in name order.
using StateDict = std::map<std::string, StoredTensor>;

// Reads the state dict at `path`. Throws OsError when the file cannot be read, StateDictError
// when it is damaged, not a state dict, or names anything beyond the pieces of one.
StateDict read_state_dict(const fs::path& path);
// The same over the file's bytes; `label` names it in messages.
StateDict parse_state_dict(const std::string& bytes, const std::string& label);

// --- Writing (tests and tools): the forms `torch.save(model.state_dict())` produces ---

enum class StateDictFormat { zip, legacy };

// The bytes of a state dict holding `tensors` (float32 storages; an entry whose dtype is
// "int64" is written as a long storage) in map order, as an ordered dict carrying module
// metadata, the way torch saves one.
std::string state_dict_bytes(const StateDict& tensors, StateDictFormat format = StateDictFormat::zip,
                             const std::string& archive_name = "archive");
// Writes them to `path`. Throws OsError.
void write_state_dict(const fs::path& path, const StateDict& tensors,
                      StateDictFormat format = StateDictFormat::zip);

}  // namespace lumatrove::vision

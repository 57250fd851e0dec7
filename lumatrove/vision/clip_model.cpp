// The strict header check, shared by every build.
#include "lumatrove/vision/clip_model.h"

#include <set>

#include "lumatrove/util/errors.h"

namespace lumatrove::vision {

// Compares a weight file's tensor entries with the parameters a ClipConfig calls for and words the
// differences. weight_mismatches gathers all problems instead of stopping at the first, and
// throw_weight_mismatches shortens such a list into one error.
std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

void throw_weight_mismatches(const std::vector<std::string>& problems) {
  std::string text;
  for (std::size_t i = 0; i < problems.size() && i < 5; ++i) {
    text += (i ? "; " : "") + problems[i];
  }
  // Seven problems give the first five and "; and 2 more".
  if (problems.size() > 5) text += "; and " + std::to_string(problems.size() - 5) + " more";
  throw ValueError("weights do not match the model: " + text);
}

std::vector<std::string> weight_mismatches(const SafetensorsFile& file, const ClipConfig& config) {
  std::vector<std::string> problems;
  std::set<std::string> expected;
  for (const auto& [name, shape] : clip_parameter_shapes(config)) {
    expected.insert(name);
    const auto it = file.tensors().find(name);
    if (it == file.tensors().end()) {
      problems.push_back("missing " + name);
      continue;
    }
    const TensorEntry& entry = it->second;
    if (entry.shape != shape) {
      problems.push_back(name + " has shape " + shape_text(entry.shape) + ", expected " +
                         shape_text(shape));
    }
    // Tested even after a shape mismatch, so one tensor can add two problems.
    if (entry.dtype != "F32" && entry.dtype != "F16" && entry.dtype != "BF16") {
      problems.push_back(name + " has dtype " + entry.dtype + ", expected a float type");
    }
  }
  // The first loop sees only expected names; this second pass finds extra tensors, using the set
  // filled there.
  for (const auto& [name, entry] : file.tensors()) {
    if (!expected.count(name)) problems.push_back("unexpected " + name);
  }
  return problems;
}

}  // namespace lumatrove::vision

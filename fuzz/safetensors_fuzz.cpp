// A ".safetensors" weight file: its header is checked whole (or the file refused with
// SafetensorsError), then every tensor it names is read. The reader takes a path, so the input is
// written to a file of the process's own first.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lumatrove/vision/safetensors.h"

namespace {

const std::filesystem::path& input_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("lumatrove-fuzz-safetensors-" + std::to_string(::getpid()) + ".safetensors");
  return path;
}

struct RemoveAtExit {
  ~RemoveAtExit() {
    std::error_code ec;
    std::filesystem::remove(input_file(), ec);
  }
} remove_at_exit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumatrove::vision;
  {
    std::ofstream out(input_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const SafetensorsFile file(input_file());
    for (const auto& [name, entry] : file.tensors()) {
      if (entry.end < entry.begin || entry.end - entry.begin > size) std::abort();
      try {
        const std::vector<float> values = file.read_floats(name);
        if (static_cast<std::uint64_t>(entry.element_count()) != values.size()) std::abort();
      } catch (const SafetensorsError&) {
        // a dtype that does not read as floats
      }
    }
  } catch (const SafetensorsError&) {
  }
  return 0;
}

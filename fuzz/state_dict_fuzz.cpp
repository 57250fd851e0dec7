// A torch weight file (zip or the older single-stream form) read by the state-dict reader and its
// restricted unpickler: it either reads or is refused with StateDictError, and every tensor it
// gives holds as many values as its shape says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lumatrove/vision/state_dict.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumatrove::vision;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const StateDict dict = parse_state_dict(bytes, "fuzz.pt");
    for (const auto& [name, tensor] : dict) {
      if (tensor.element_count() < 0 ||
          static_cast<std::uint64_t>(tensor.element_count()) != tensor.values.size()) {
        std::abort();
      }
    }
  } catch (const StateDictError&) {
  }
  return 0;
}

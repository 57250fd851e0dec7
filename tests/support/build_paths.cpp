// Only this file carries the build's absolute paths, so every other test file compiles the same
// in any checkout (and hits the compiler cache).
#include "tests/support/build_paths.h"

namespace lumatrove::testing {

std::filesystem::path source_dir() {
  return LUMATROVE_TEST_SOURCE_DIR;
}
std::filesystem::path binary_dir() {
  return LUMATROVE_TEST_BINARY_DIR;
}

}  // namespace lumatrove::testing

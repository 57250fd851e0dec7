// Where the test binary's source tree and build tree are.
#pragma once

#include <filesystem>

namespace lumatrove::testing {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();

}  // namespace lumatrove::testing

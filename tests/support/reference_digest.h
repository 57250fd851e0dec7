// Digests printed by the reference programs (b3sum, sha256sum), to check ours against.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lumatrove/system/tools.h"
#include "lumatrove/util/process.h"

namespace lumatrove::testing {

// The first 64 hexadecimal characters `tool` prints for `path`; empty when it is not installed.
inline std::string reference_digest(const std::string& tool, const std::filesystem::path& path) {
  if (!tools::find_tool(tool)) return "";
  const util::RunResult out = util::run_process({tool, path.string()});
  EXPECT_TRUE(out.ok()) << tool << ": " << out.stderr_text;
  return out.stdout_text.substr(0, 64);
}

}  // namespace lumatrove::testing

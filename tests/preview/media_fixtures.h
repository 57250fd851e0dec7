// Media made at test time with the real ffmpeg, and fake outside programs written as scripts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "lumatrove/system/tools.h"
#include "lumatrove/util/process.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::testing {

inline bool have_ffmpeg() {
  return tools::find_tool("ffmpeg").has_value();
}

// Runs ffmpeg with `args` (after "-v error -nostdin -y") and answers whether it succeeded.
inline bool make_media(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  util::RunOptions options;
  options.timeout_secs = 60;
  return util::run_process(argv, options).ok();
}

// Writes an executable shell script `name` in `dir` with `body` after the "#!/bin/sh" line.
inline std::filesystem::path fake_program(const TempDir& dir, const std::string& name,
                                          const std::string& body) {
  const std::filesystem::path path = dir.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace lumatrove::testing

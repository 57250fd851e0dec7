// Runs the command line in-process and keeps its exit code and both output streams.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "lumatrove/cli/app.h"

namespace lumatrove::testing {

struct RunOutput {
  int code;
  std::string out;
  std::string err;
};

// Exit code and output of `lumatrove ARGS` against `registry` (the real commands by default).
inline RunOutput run_cli(const std::vector<std::string>& args,
                         const cli::CommandRegistry& registry = cli::standard_commands()) {
  std::ostringstream out, err;
  const int code = cli::run_main(
      args, out, err, [] { return std::string("Lumatrove test"); }, registry);
  return {code, out.str(), err.str()};
}

}  // namespace lumatrove::testing

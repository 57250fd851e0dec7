// Entry point of the `lumatrove` command.
#include <iostream>
#include <string>
#include <vector>

#include "lumatrove/cli/app.h"
#include "lumatrove/version.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return lumatrove::cli::run_main(args, std::cout, std::cerr,
                                  [] { return lumatrove::version_string(true); });
}

// Entry point of the `lumatrove` command.
#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "lumatrove/cli/app.h"
#include "lumatrove/util/signals.h"
#include "lumatrove/system/version.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Before any thread starts: every thread inherits the blocked stop signals, and only the
  // watcher takes them (libraries such as libvips start their own pools).
  lumatrove::util::block_stop_signals();
  lumatrove::util::start_signal_watcher();
  // libarchive needs a UTF-8 character type, or non-ASCII member names come back empty.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  return lumatrove::cli::run_main(args, std::cout, std::cerr,
                                  [] { return lumatrove::version_string(true); });
}

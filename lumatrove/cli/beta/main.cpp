// Entry point of `lumatrove-beta`, the beta launch command.
#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "lumatrove/cli/beta_command.h"
#include "lumatrove/util/signals.h"

int main(int argc, char** argv) {
  // Before any thread starts, as the other programs do: one watcher takes the stop signals.
  lumatrove::util::block_stop_signals();
  lumatrove::util::start_signal_watcher();
  std::setlocale(LC_CTYPE, "C.UTF-8");
  const std::vector<std::string> args(argv + 1, argv + argc);
  return lumatrove::cli::beta_main(args, std::cout, std::cerr);
}

// Entry point of the packaged app, `lumatrove-app`.
#include <clocale>
#include <string>
#include <vector>

#include "lumatrove/launcher/app_entry.h"
#include "lumatrove/util/signals.h"

int main(int argc, char** argv) {
  // As the command line does: stop signals blocked before any thread starts, one watcher for them.
  lumatrove::util::block_stop_signals();
  lumatrove::util::start_signal_watcher();
  std::setlocale(LC_CTYPE, "C.UTF-8");
  const std::vector<std::string> args(argv + 1, argv + argc);
  lumatrove::launcher::leave(lumatrove::launcher::app_program_main(args));
}

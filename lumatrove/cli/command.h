// One subcommand of the `lumatrove` program as its module hands it to the registry.
#pragma once

#include <functional>
#include <string>

#include "lumatrove/cli/parser.h"

namespace lumatrove::cli {

// One subcommand: its name, the help line of the listing, the function that adds its options
// (and nested subcommands, each of which may set its own handler) and its handler.
struct Command {
  std::string name;
  std::string help;
  std::function<void(Parser&)> setup;
  Handler handler;
};

}  // namespace lumatrove::cli

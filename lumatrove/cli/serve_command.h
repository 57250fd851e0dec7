// `lumatrove serve`: runs the web server in the foreground until Ctrl-C or POST /shutdown.
#pragma once

#include <iosfwd>

#include "lumatrove/cli/command.h"
#include "lumatrove/server/server.h"

namespace lumatrove::cli {

// Exit 0 after the server stopped, 1 when it could not start (the address is in use, ...), 2 for
// a --host that is not a loopback address (the archive would be open to the network). Creates the
// catalog's folder and logs to "logs" beside the catalog.
int cmd_serve(const ParsedArgs& options, std::ostream& out, std::ostream& err,
              const server::ServeSeams& seams = {});

// The `serve` entry of the subcommand registry; `seams` reach the server (tests).
Command serve_command(server::ServeSeams seams = {});

}  // namespace lumatrove::cli

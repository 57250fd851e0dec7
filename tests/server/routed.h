// A request answered by the server's own route table, failures included, without a socket.
#pragma once

#include "lumatrove/server/access.h"
#include "lumatrove/server/frame.h"
#include "lumatrove/server/server.h"

namespace lumatrove::testing {

// The answer the server's route table gives `request` from a loopback caller that knows the
// server's secret.
inline server::Response routed(server::LumatroveServer& srv, server::Request request) {
  const server::Router router = server::build_router(srv, {});
  request.headers["host"] = "127.0.0.1";
  request.headers["x-lumatrove-secret"] = srv.instance().access()->secret();
  return router.handle(request);
}

}  // namespace lumatrove::testing

// The route families of this server, each added to the route table by one function.
#pragma once

#include <filesystem>

#include "lumatrove/server/frame.h"
#include "lumatrove/server/state.h"

namespace lumatrove::server {

// GET / : the page file, read afresh on every request; 500 "UI not found" without it.
Response serve_page(const std::filesystem::path& page_file);

// GET /status.
Response serve_status(LumatroveServer& srv);
// GET /health; never an error answer.
Response serve_health(LumatroveServer& srv);
// POST /scan and POST /scan/stop.
Response handle_scan_start(LumatroveServer& srv, const Request& request);
Response handle_scan_stop(LumatroveServer& srv);
// POST /shutdown.
Response handle_shutdown(LumatroveServer& srv, const Request& request);
// GET /browse.
Response serve_browse(const Request& request);

// The body as a JSON object: empty or not JSON counts as an empty object.
Json body_object_or_empty(const Request& request);

}  // namespace lumatrove::server

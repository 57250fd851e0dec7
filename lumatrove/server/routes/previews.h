// The preview job routes under /enrichment/preview/: the format registry and operations, the
// estimate, status, recent failures, and starting and cancelling the one preview job.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "lumatrove/preview/job.h"
#include "lumatrove/server/frame.h"
#include "lumatrove/server/state.h"

namespace lumatrove::server {

// What a preview job covers.
struct PreviewJobScope {
  preview::Operation operation = preview::Operation::generate_missing;
  std::optional<std::int64_t> repository_id{};
  preview::FormatKeys formats{};
};

// The scope from an operation, a repository id and a format selection (null where absent), or
// the message that refuses it.
std::variant<PreviewJobScope, std::string> parse_enrich_scope(const Json& operation,
                                                              const Json& repository_id,
                                                              const Json& formats);

// The server's one preview job manager, made for its catalog when the state holds none.
preview::PreviewJobManager& preview_job_manager(LumatroveServer& srv);

Response serve_preview_capabilities();
Response serve_preview_estimate(LumatroveServer& srv, const Request& request);
Response serve_preview_job_status(LumatroveServer& srv);
Response serve_preview_failures(LumatroveServer& srv, const Request& request);
Response handle_preview_job_start(LumatroveServer& srv, const Request& request);
Response handle_preview_job_cancel(LumatroveServer& srv);

// The four GET routes (table rows 51 to 54).
void add_preview_job_get_routes(Router& router, LumatroveServer& srv);

}  // namespace lumatrove::server

// The preview job routes under /enrichment/preview/: the format registry and operations, the
// estimate, status, recent failures, and starting and cancelling the one preview job.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "lumatrove/preview/job.h"
#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/preview_job_service.h"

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

// The server's one preview job manager, made for the current catalog when the slot holds none.
preview::PreviewJobManager& preview_job_manager(PreviewJobService& previews,
                                                const CatalogService& catalogs);

Response serve_preview_capabilities();
Response serve_preview_estimate(CatalogService& catalogs, const Request& request);
Response serve_preview_job_status(PreviewJobService& previews, CatalogService& catalogs);
Response serve_preview_failures(CatalogService& catalogs, const Request& request);
Response handle_preview_job_start(PreviewJobService& previews, CatalogService& catalogs,
                                  const Request& request);
// How POST /enrichment/preview/start answers a job it could not start.
FailureRules preview_job_start_failures();
Response handle_preview_job_cancel(PreviewJobService& previews, CatalogService& catalogs);

// The preview job's four GET routes.
void add_preview_job_get_routes(Router& router, PreviewJobService& previews,
                                CatalogService& catalogs);

}  // namespace lumatrove::server

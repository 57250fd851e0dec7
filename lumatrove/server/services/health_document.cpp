// The health document from copies of the services' facts.
#include "lumatrove/server/services/health_document.h"

#include <filesystem>

#include "lumatrove/util/json_null.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

// Gathers the services' facts, looks at the catalog file on disk, decides whether anything
// deserves a warning and then fills in the document. What the disk shows now can override the
// outcome recorded at start-up, so a catalog that opened well may still be reported as not
// connected. Warnings change the status text only: server_ready is true either way.
Row health_document(const SetupService& setup, const CatalogService& catalogs,
                    VisionService& vision, const InstanceService& instance) {
  const SetupService::Facts setup_facts = setup.facts();
  const CatalogService::Facts catalog = catalogs.facts();
  const VisionService::Facts vision_facts = vision.facts();
  const std::vector<std::string> startup_warnings = instance.startup_warnings();
  const Row caps = vision.runtime_capabilities();

  const std::string& path = catalog.db_path;
  const CatalogService::DbState& db = catalog.db_state;
  bool exists = false;
  std::int64_t size = 0;
  if (!path.empty()) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!ec && fs::exists(status)) {
      exists = true;
      // A folder at this path counts as existing with size 0, since file_size has no portable
      // meaning for it.
      if (fs::is_regular_file(status)) {
        const auto bytes = fs::file_size(path, ec);
        if (ec) {
          // The file went away or became unreadable between the two calls, so it is reported as
          // absent, not as an empty file.
          exists = false;
        } else {
          size = static_cast<std::int64_t>(bytes);
        }
      }
    }
  }
  // A catalog that was fine at start-up and has since been deleted or overwritten: reported as
  // not connected, with what happened to it.
  std::optional<CatalogProblem> lost;
  // Skipped during setup, where the path is only a suggestion, and when start-up failed or is
  // unchecked, so that a recorded error is not replaced.
  if (!setup_facts.required && db.ready.value_or(false) && !path.empty()) {
    lost = catalog_problem(path);
  }
  // An unset ready is no warning by itself; only an explicit false is. A catalog with ready true
  // that was deleted later still warns, through lost.
  const bool warned = (db.ready && !*db.ready) || lost || !startup_warnings.empty() ||
                      vision_facts.load_state == "failed";
  Row doc = Row::object();
  doc["app"] = "lumatrove";
  doc["schema"] = kHealthSchema;
  doc["status"] = warned ? "ready_with_warnings" : "ready";
  doc["server_ready"] = true;
  doc["setup_required"] = setup_facts.required;
  doc["safe_mode"] = instance.safe_mode();
  doc["instance"] = instance.instance_token();
  doc["started_at"] = instance.started_at();
  doc["app_version"] = instance.build().value("app_version", Json(nullptr));
  doc["build_commit"] = instance.build().value("build_commit", Json(nullptr));
  Row database = Row::object();
  database["basename"] = fs::path(path).filename().string();
  database["exists"] = exists;
  database["size_bytes"] = size;
  // Three outcomes: false for a lost catalog, null before the start-up check, otherwise the
  // recorded value.
  database["connected"] = lost ? Json(false) : util::or_null(db.ready);
  database["schema_ready"] = util::or_null(db.schema_ready);
  database["error"] = lost ? Json(lost->message) : util::or_null(db.error);
  doc["database"] = database;
  Row vision_doc = Row::object();
  vision_doc["enabled"] = vision_facts.enabled;
  vision_doc["state"] = vision_facts.load_state;
  vision_doc["error"] = util::or_null(vision_facts.load_error);
  vision_doc["disabled_reason"] =
      vision_facts.enabled ? Json(nullptr) : util::or_null(vision_facts.disabled_reason);
  doc["vision"] = vision_doc;
  doc["capabilities"] = caps;
  Json warnings = Json::array();
  // With 25 warnings the first 20 are listed and the last 5 left out.
  for (std::size_t i = 0; i < startup_warnings.size() && i < kHealthWarningLimit; ++i) {
    warnings.push_back(startup_warnings[i]);
  }
  doc["warnings"] = warnings;
  return doc;
}

}  // namespace lumatrove::server

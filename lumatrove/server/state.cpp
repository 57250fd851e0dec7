// The server's services made and wired, the health document and stop_work.
#include "lumatrove/server/state.h"


#include <filesystem>

#include "lumatrove/server/http.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/system/version.h"
#include "lumatrove/util/crypto.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/time.h"

namespace lumatrove::server {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Makes the server's services and, at the end, stops their work. The constructor starts with
// instance and catalog access, goes on to scans and previews, and then hands these to vision and
// set-up; faces come last and are tied back into the preview service. health_payload reads four of
// the services and keeps no result. stop_work cancels the model download, ends the scan, then goes
// through the enricher and the preview service's workers in turn, noting how each live one ended.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server");
  return logger;
}

}  // namespace

std::string random_instance_token() {
  unsigned char bytes[16];
  util::random_bytes(bytes, sizeof bytes);
  // The two masks fix six bits and leave 122 random: 0xAB in byte 6 becomes 0x4B, so the 13th
  // digit is 4, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 0x0f];
  }
  return token;
}

// An instance token that is given but empty counts as absent and is replaced by a random one.
LumatroveServer::LumatroveServer(ServerOptions options, std::shared_ptr<Console> console,
                                 ServerSeams seams)
    : instance_(std::make_shared<InstanceService>(
          InstanceService::Identity{options.host, options.port, options.safe_mode,
                                    options.instance_token && !options.instance_token->empty()
                                        ? *options.instance_token
                                        : random_instance_token(),
                                    util::epoch_seconds_now(), lumatrove::build_info(false)},
          std::move(console), seams.start_program)),
      catalogs_(std::make_shared<CatalogService>(options.db_path, seams.catalog_openers)) {
  std::vector<fs::path> extra;
  if (!options.db_path.empty()) extra.emplace_back(options.db_path);
  paths::harden_user_data(extra);
  // The order matters from here on: a service is handed the pointers as they stand, so one not yet
  // made would be passed on as null. Vision needs scans_, and set-up needs previews_, vision_ and
  // user_stores_.
  scans_ = std::make_shared<ScanService>(seams.scan_stages);
  previews_ = std::make_shared<PreviewJobService>(options.db_path);
  VisionService::Options vision_options;
  // Safe mode overrides the request: with enable_vision and safe_mode both set this is false, and
  // allow_download follows the same rule.
  vision_options.enable_vision = options.enable_vision && !options.safe_mode;
  vision_options.disabled_reason = options.vision_disabled_reason;
  vision_options.allow_download = options.allow_vision_download && !options.safe_mode;
  vision_ = std::make_shared<VisionService>(
      std::move(vision_options),
      VisionService::Seams{std::move(seams.vision_provider), std::move(seams.vision_probes),
                           std::move(seams.make_enricher), std::move(seams.fetch_vision_model)},
      instance_, catalogs_, scans_);
  user_stores_ = std::make_shared<UserStoreService>(options.db_path);
  setup_ = std::make_shared<SetupService>(catalogs_, previews_, vision_, scans_, user_stores_);
  FaceService::Options face_options;
  face_options.consent = configured_face_consent();
  face_options.db_path = options.db_path;
  if (seams.face_env) face_options.env = *seams.face_env;
  faces_ = std::make_shared<FaceService>(std::move(face_options));
  // In the face-scan slot the catalog switch retargets it and shut-down cancels and joins it.
  previews_->set_face_scans(faces_->manager());
}

LumatroveServer::~LumatroveServer() = default;

Row LumatroveServer::health_payload() {
  return health_document(*setup_, *catalogs_, *vision_, *instance_);
}

std::map<std::string, std::string> LumatroveServer::stop_work(double timeout_secs) {
  // Fixed once, before the first wait: if the scan takes 15 of 20 seconds, the workers after it
  // share the remaining 5.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::max(0.0, timeout_secs)));
  // Clamped at zero, so a join that starts after the deadline gets no negative wait.
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(Clock::duration::zero(), deadline - Clock::now()));
  };
  std::map<std::string, std::string> report;
  auto record = [&](const std::string& name, bool ended) {
    report[name] = ended ? "stopped" : "still-running";
  };
  vision_->cancel_download();
  // The scan's own clean-up resumes and notifies the enricher, so the scan goes first.
  if (const auto ended = scans_->stop_for_shutdown(deadline)) record("scan", *ended);

  // The list shares ownership, so a worker stays valid through its join even if its service lets
  // go of it meanwhile.
  std::vector<std::pair<std::string, std::shared_ptr<util::StoppableWorker>>> workers;
  workers.emplace_back("enricher", vision_->bg_enricher());
  for (auto& [name, jobs] : previews_->workers()) workers.emplace_back(name, std::move(jobs));
  for (const auto& [name, worker] : workers) {
    if (!worker) continue;
    // Read before the stop request: a worker that ends at once is still reported as stopped, while
    // one that had already finished stays out of the report.
    const bool alive = worker->thread_alive();
    try {
      worker->request_stop();
    } catch (...) {  // a worker that refuses is still waited for and reported
      util::log_swallowed_failure(log(), "shut-down: stopping the " + name + " worker",
                                  "waited for anyway");
    }
    if (alive) record(name, worker->join_for(left()));
  }
  return report;
}
}  // namespace lumatrove::server

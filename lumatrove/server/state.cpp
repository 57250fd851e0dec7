// The server state's fields, the health document, capabilities, vision load and stop_work.
#include "lumatrove/server/state.h"

#include <openssl/rand.h>

#include <filesystem>

#include "lumatrove/util/errors.h"
#include "lumatrove/extractors/ocr.h"
#include "lumatrove/extractors/photo.h"
#include "lumatrove/location/geocoder.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/server/http.h"
#include "lumatrove/server/preview_jobs.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/time.h"
#include "lumatrove/system/version.h"

namespace lumatrove::server {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server");
  return logger;
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json flag_or_null(const std::optional<bool>& flag) {
  return flag ? Json(*flag) : Json(nullptr);
}

bool config_consent() {
  try {
    const Row config = paths::load_app_config();
    return config.contains("face_recognition_enabled") &&
           truth_value(config["face_recognition_enabled"]);
  } catch (...) {
    util::log_swallowed_failure(log(), "face consent: app config", "no consent");
    return false;
  }
}

}  // namespace

std::string random_instance_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeError("no random bytes for the token");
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

LumatroveServer::LumatroveServer(ServerOptions options, std::shared_ptr<Console> console,
                                 ServerSeams seams)
    : seams_(std::move(seams)),
      instance_(std::make_shared<InstanceService>(
          InstanceService::Identity{
              options.host, options.port, options.safe_mode,
              options.instance_token && !options.instance_token->empty()
                  ? *options.instance_token
                  : random_instance_token(),
              util::epoch_seconds_now(), lumatrove::build_info(false)},
          std::move(console), seams_.start_program)),
      catalogs_(std::make_shared<CatalogService>(options.db_path, seams_.catalog_openers)) {
  std::vector<fs::path> extra;
  if (!options.db_path.empty()) extra.emplace_back(options.db_path);
  paths::harden_user_data(extra);
  const bool vision = options.enable_vision && !options.safe_mode;
  vision_disabled_reason_ = options.vision_disabled_reason;
  enable_vision_ = vision;
  vision_load_state_ = vision ? "loading" : "disabled";
  face_recognition_enabled_ = config_consent();
  scan_state_ = std::make_shared<ScanState>();
  scan_manager_ = std::make_shared<ScanManager>(scan_state_, seams_.scan_stages);
  preview_jobs_ = std::make_shared<PreviewJobs>(options.db_path);
  embedding_cache_ = std::make_shared<search::EmbeddingCache>();
  similar_engine_ = std::make_shared<search::SimilarImageEngine>(embedding_cache_);
  similarity_provider_ = std::make_shared<search::EmbeddingSimilarityProvider>(similar_engine_);
}

LumatroveServer::~LumatroveServer() = default;

std::string LumatroveServer::setup_reason() const {
  std::lock_guard lock(mu_);
  return setup_reason_;
}

std::optional<std::string> LumatroveServer::setup_prior_catalogue() const {
  std::lock_guard lock(mu_);
  return setup_prior_catalogue_;
}

std::string LumatroveServer::setup_prior_state() const {
  std::lock_guard lock(mu_);
  return setup_prior_state_;
}

std::string LumatroveServer::vision_load_state() const {
  std::lock_guard lock(mu_);
  return vision_load_state_;
}

std::optional<std::string> LumatroveServer::vision_load_error() const {
  std::lock_guard lock(mu_);
  return vision_load_error_;
}

std::optional<std::string> LumatroveServer::vision_disabled_reason() const {
  std::lock_guard lock(mu_);
  return vision_disabled_reason_;
}

std::shared_ptr<VisionProvider> LumatroveServer::vision_provider() const {
  std::lock_guard lock(mu_);
  return vision_provider_;
}

std::shared_ptr<util::BackgroundEnricher> LumatroveServer::bg_enricher() const {
  std::lock_guard lock(mu_);
  return bg_enricher_;
}



void LumatroveServer::enter_setup(const std::string& reason,
                                  const std::optional<std::string>& prior_catalogue,
                                  const std::string& prior_state, bool vision_after_setup) {
  {
    std::lock_guard lock(mu_);
    setup_reason_ = reason.empty() ? "first-run" : reason;
    setup_prior_catalogue_ = prior_catalogue;
    setup_prior_state_ = prior_state;
  }
  vision_after_setup_ = vision_after_setup;
  setup_required_ = true;
}

void LumatroveServer::set_preview_jobs(std::shared_ptr<util::CatalogJobs> jobs) {
  std::lock_guard lock(mu_);
  preview_jobs_ = std::move(jobs);
}

std::shared_ptr<util::CatalogJobs> LumatroveServer::preview_jobs() const {
  std::lock_guard lock(mu_);
  return preview_jobs_;
}

void LumatroveServer::set_face_scans(std::shared_ptr<util::CatalogJobs> jobs) {
  std::lock_guard lock(mu_);
  face_scans_ = std::move(jobs);
}

Row LumatroveServer::runtime_capabilities() {
  {
    std::lock_guard lock(mu_);
    if (capabilities_) return *capabilities_;
  }
  // Each probe only looks for its component; one that fails counts as unavailable.
  auto probe = [](const auto& check) {
    try {
      return static_cast<bool>(check());
    } catch (...) {
      util::log_swallowed_failure(log(), "capability probe", "unavailable", logging::Level::DEBUG);
      return false;
    }
  };
  const bool images = probe([] { return imaging::ensure_image_library(); });
  Row caps = Row::object();
  caps["previews"] = images;
  caps["heic_previews"] = images && probe([] { return extractors::heif_decoder_available(); });
  caps["svg_previews"] =
      images && probe([] { return tools::find_tool("rsvg-convert").has_value(); });
  caps["ocr"] = probe([] { return extractors::ocr::is_available(); });
  caps["video_metadata"] = probe([] { return tools::find_tool("ffprobe").has_value(); });
  caps["geocoder"] = probe([] { return location::is_available(); });
  std::lock_guard lock(mu_);
  if (!capabilities_) capabilities_ = caps;
  return *capabilities_;
}

Row LumatroveServer::health_payload() {
  const std::string path = catalogs_->db_path();
  const CatalogService::DbState db = catalogs_->db_state();
  bool exists = false;
  std::int64_t size = 0;
  if (!path.empty()) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!ec && fs::exists(status)) {
      exists = true;
      if (fs::is_regular_file(status)) {
        const auto bytes = fs::file_size(path, ec);
        if (ec) {
          exists = false;
        } else {
          size = static_cast<std::int64_t>(bytes);
        }
      }
    }
  }
  const Row caps = runtime_capabilities();
  const std::vector<std::string> startup_warnings = instance_->startup_warnings();
  const InstanceService& instance = *instance_;
  std::lock_guard lock(mu_);
  const bool warned =
      (db.ready && !*db.ready) || !startup_warnings.empty() || vision_load_state_ == "failed";
  Row doc = Row::object();
  doc["app"] = "lumatrove";
  doc["schema"] = HEALTH_SCHEMA;
  doc["status"] = warned ? "ready_with_warnings" : "ready";
  doc["server_ready"] = true;
  doc["setup_required"] = setup_required_.load();
  doc["safe_mode"] = instance.safe_mode();
  doc["instance"] = instance.instance_token();
  doc["started_at"] = instance.started_at();
  doc["app_version"] = instance.build().value("app_version", Json(nullptr));
  doc["build_commit"] = instance.build().value("build_commit", Json(nullptr));
  Row database = Row::object();
  database["basename"] = fs::path(path).filename().string();
  database["exists"] = exists;
  database["size_bytes"] = size;
  database["connected"] = flag_or_null(db.ready);
  database["schema_ready"] = flag_or_null(db.schema_ready);
  database["error"] = text_or_null(db.error);
  doc["database"] = database;
  Row vision = Row::object();
  vision["enabled"] = enable_vision_.load();
  vision["state"] = vision_load_state_;
  vision["error"] = text_or_null(vision_load_error_);
  vision["disabled_reason"] =
      enable_vision_ ? Json(nullptr) : text_or_null(vision_disabled_reason_);
  doc["vision"] = vision;
  doc["capabilities"] = caps;
  Json warnings = Json::array();
  for (std::size_t i = 0; i < startup_warnings.size() && i < HEALTH_WARNING_LIMIT; ++i) {
    warnings.push_back(startup_warnings[i]);
  }
  doc["warnings"] = warnings;
  return doc;
}

Row LumatroveServer::vision_capability(db::Connection* conn) {
  VisionInputs inputs;
  inputs.enabled = enable_vision_;
  inputs.conn = conn;
  {
    std::lock_guard lock(mu_);
    inputs.load_state = vision_load_state_;
    inputs.load_error = vision_load_error_;
    inputs.disabled_reason = vision_disabled_reason_;
    inputs.provider = vision_provider_;
  }
  if (const auto enricher = bg_enricher()) {
    try {
      const Row status = enricher->status();
      if (status.is_object()) inputs.enrichment_status = status;
    } catch (...) {
      util::log_swallowed_failure(log(), "vision capability: enricher status",
                                  "reported without enricher facts", logging::Level::DEBUG);
    }
  }
  return capability_snapshot(inputs, seams_.vision_probes);
}

std::shared_ptr<util::DaemonThread> LumatroveServer::start_vision_if_enabled() {
  if (!enable_vision_) {
    instance_->console().line(VISION_DISABLED_LINE);
    log().info("vision: disabled (no --enable-vision)");
    return nullptr;
  }
  return util::DaemonThread::start("vision-load",
                             [self = shared_from_this()] { self->load_vision_provider(); });
}

void LumatroveServer::load_vision_provider() {
  if (!enable_vision_) {
    instance_->console().line(VISION_DISABLED_LINE);
    return;
  }
  {
    std::lock_guard lock(mu_);
    vision_load_state_ = "loading";
  }
  try {
    std::shared_ptr<VisionProvider> provider = seams_.vision_provider();
    if (!provider) throw RuntimeError("the vision provider could not be built");
    const std::string model = provider->model_name();
    {
      std::lock_guard lock(mu_);
      vision_provider_ = provider;
      vision_load_state_ = "ready";
      vision_load_error_.reset();
    }
    instance_->console().line("[vision] Provider loaded: " + model);
    log().info("vision: provider loaded model=" + model);
    if (seams_.make_enricher) {
      if (auto enricher = seams_.make_enricher(catalogs_->db_path(), provider)) {
        {
          std::lock_guard lock(mu_);
          bg_enricher_ = enricher;
        }
        // Tells it at once about a scan that finished while the model loaded.
        scan_manager_->attach_enricher(enricher);
      }
    }
  } catch (const VisionLibraryMissing& e) {
    const std::string message =
        e.library +
        " is not installed; vision was requested via --enable-vision but cannot start. Install "
        "it with: " +
        e.install_command;
    {
      std::lock_guard lock(mu_);
      vision_load_state_ = "failed";
      vision_load_error_ = message;
    }
    instance_->console().line("[vision] " + message);
    log().warning("vision: " + message + " (" + e.what() + ")");
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mu_);
      vision_load_state_ = "failed";
      vision_load_error_ = std::string("Provider load failed: ") + e.what();
    }
    instance_->console().line(std::string("[vision] Provider load failed: ") + e.what());
    log().error(std::string("vision: provider load failed: ") + e.what());
  }
}

void LumatroveServer::switch_catalogue(const std::string& path) {
  std::shared_ptr<util::CatalogJobs> previews, faces;
  catalogs_->switch_to(path);
  {
    std::lock_guard lock(mu_);
    setup_reason_.clear();
    previews = preview_jobs_;
    faces = face_scans_;
  }
  setup_required_ = false;
  if (faces) faces->retarget(path);
  if (previews) previews->retarget(path);
  if (vision_after_setup_ && !enable_vision_) {
    enable_vision_ = true;
    {
      std::lock_guard lock(mu_);
      vision_disabled_reason_.reset();
    }
    start_vision_if_enabled();
  }
}

std::map<std::string, std::string> LumatroveServer::stop_work(double timeout_secs) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::max(0.0, timeout_secs)));
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(Clock::duration::zero(), deadline - Clock::now()));
  };
  std::map<std::string, std::string> report;
  auto record = [&](const std::string& name, bool ended) {
    report[name] = ended ? "stopped" : "still-running";
  };
  // The scan's own clean-up resumes and notifies the enricher, so the scan goes first.
  if (const auto ended = scan_manager_->stop_for_shutdown(deadline)) record("scan", *ended);

  std::vector<std::pair<std::string, std::shared_ptr<util::StoppableWorker>>> workers;
  {
    std::lock_guard lock(mu_);
    workers = {{"enricher", bg_enricher_}, {"previews", preview_jobs_}, {"faces", face_scans_}};
  }
  for (const auto& [name, worker] : workers) {
    if (!worker) continue;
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

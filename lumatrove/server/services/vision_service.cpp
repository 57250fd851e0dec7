// Vision's load state, provider and enricher, the capability reports and the similarity engine.
#include "lumatrove/server/services/vision_service.h"

#include "lumatrove/extractors/registry.h"
#include "lumatrove/imaging/imaging_libraries.h"
#include "lumatrove/location/geocoder.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::server {

namespace {

// The logger is made on the first call; C++ guarantees that a local static is initialised once
// even when threads race to it.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server");
  return logger;
}

}  // namespace

// Members are built in the order the class declares them: the cache, then the engine over it, then
// the provider over the engine, so those declarations must keep their order. With vision enabled
// the load state is "loading" from the start, before any thread runs, so an early status request
// does not see an empty state.
VisionService::VisionService(Options options, Seams seams,
                             std::shared_ptr<InstanceService> instance,
                             std::shared_ptr<CatalogService> catalogs,
                             std::shared_ptr<ScanService> scans)
    : seams_(std::move(seams)),
      instance_(std::move(instance)),
      catalogs_(std::move(catalogs)),
      scans_(std::move(scans)),
      allow_download_(options.allow_download),
      embedding_cache_(std::make_shared<search::EmbeddingCache>()),
      similar_engine_(std::make_shared<search::SimilarImageEngine>(embedding_cache_)),
      similarity_provider_(std::make_shared<search::EmbeddingSimilarityProvider>(similar_engine_)),
      enable_vision_(options.enable_vision),
      vision_load_state_(options.enable_vision ? "loading" : "disabled"),
      vision_disabled_reason_(std::move(options.disabled_reason)) {}

VisionService::Facts VisionService::facts() const {
  std::lock_guard lock(mu_);
  return {enable_vision_, vision_load_state_, vision_load_error_, vision_disabled_reason_};
}

bool VisionService::enable_vision() const {
  std::lock_guard lock(mu_);
  return enable_vision_;
}

std::string VisionService::vision_load_state() const {
  std::lock_guard lock(mu_);
  return vision_load_state_;
}

std::optional<std::string> VisionService::vision_load_error() const {
  std::lock_guard lock(mu_);
  return vision_load_error_;
}

std::optional<std::string> VisionService::vision_disabled_reason() const {
  std::lock_guard lock(mu_);
  return vision_disabled_reason_;
}

std::shared_ptr<VisionProvider> VisionService::vision_provider() const {
  std::lock_guard lock(mu_);
  return vision_provider_;
}

std::shared_ptr<util::BackgroundEnricher> VisionService::bg_enricher() const {
  std::lock_guard lock(mu_);
  return bg_enricher_;
}

// The probes run between two short locks, so readers of the other facts never wait for a tool
// search. First callers that overlap may each run the probes.
Row VisionService::runtime_capabilities() {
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
  // Only looked for: loading libvips and the extractors here would hold up the server's start
  // (and its first /health answer) by a tenth of a second.
  const bool images = probe([] { return imaging::imaging_module_present(); });
  Row caps = Row::object();
  caps["previews"] = images;
  // Without the imaging module the two decoder probes are skipped, and all three preview entries
  // are false.
  caps["heic_previews"] = images && probe([] { return imaging::heif_decoder_present(); });
  caps["svg_previews"] =
      images && probe([] { return tools::find_tool("rsvg-convert").has_value(); });
  caps["ocr"] = probe([] {
    return extractors::extractors_module_present() && tools::find_tool("tesseract").has_value();
  });
  caps["video_metadata"] = probe([] { return tools::find_tool("ffprobe").has_value(); });
  caps["geocoder"] = probe([] { return location::is_available(); });
  std::lock_guard lock(mu_);
  // The first result stored wins; a caller that probed at the same time drops its own, so all
  // callers get the same answer.
  if (!capabilities_) capabilities_ = caps;
  return *capabilities_;
}

Row VisionService::vision_capability(db::Connection* conn) {
  VisionInputs inputs;
  inputs.conn = conn;
  std::shared_ptr<util::BackgroundEnricher> enricher;
  {
    // Everything is copied in one go, so the report cannot mix, say, a "ready" state with the
    // provider from before the load. The enricher is asked for its status only after the lock is
    // released.
    std::lock_guard lock(mu_);
    inputs.enabled = enable_vision_;
    inputs.load_state = vision_load_state_;
    inputs.load_error = vision_load_error_;
    inputs.disabled_reason = vision_disabled_reason_;
    inputs.provider = vision_provider_;
    enricher = bg_enricher_;
  }
  if (enricher) {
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

void VisionService::start_vision_if_enabled() {
  if (!enable_vision()) {
    instance_->console().line(kVisionDisabledLine);
    log().info("vision: disabled (no --enable-vision)");
    return;
  }
  // shared_from_this() needs a shared_ptr that already owns the service; without one it throws
  // std::bad_weak_ptr.
  util::Thread started("vision-load",
                       [self = shared_from_this()](std::stop_token) { self->load_vision_provider(); });
  // Declared outside the locked block so that it is destroyed after the lock is gone. A join under
  // mu_ would deadlock with a loader still waiting to record its outcome.
  util::Thread earlier;
  {
    std::lock_guard lock(mu_);
    // The swap leaves loader_ empty, so the assignment after it does not replace a running thread
    // while mu_ is held.
    std::swap(earlier, loader_);
    loader_ = std::move(started);
  }
  // `earlier` is joined here, without the lock its body takes.
}

// Runs in up to three steps: the optional download, the provider, then the enricher. mu_ is taken
// only to read or record facts, never across a download, a load or a console line, so status
// requests are answered throughout.
void VisionService::load_vision_provider() {
  bool enabled = false;
  {
    std::lock_guard lock(mu_);
    enabled = enable_vision_;
    if (enabled) vision_load_state_ = "loading";
  }
  if (!enabled) {
    instance_->console().line(kVisionDisabledLine);
    return;
  }
  if (allow_download_ && seams_.fetch_model) {
    try {
      // The flag goes in by address, so cancel_download() on another thread can reach a fetch
      // under way. Nothing sets it back to false, so a cancel made before this point is also seen.
      const vision::DownloadPlan fetched = seams_.fetch_model(&cancel_download_);
      if (!fetched.empty()) {
        instance_->console().line("[vision] Model files fetched into " +
                                  fetched.target_dir.string());
      }
    } catch (const vision::VisionDownloadError& e) {
      {
        std::lock_guard lock(mu_);
        vision_load_state_ = "failed";
        vision_load_error_ = std::string("Model download failed: ") + e.what();
      }
      instance_->console().line(std::string("[vision] Model download failed: ") + e.what());
      log().error(std::string("vision: model download failed: ") + e.what());
      // No provider is tried after a failed download, so the download's own explanation stays as
      // the load error.
      return;
    }
  }
  try {
    std::shared_ptr<VisionProvider> provider = seams_.vision_provider();
    // A null provider is turned into a throw so that it ends in the same "failed" outcome as a
    // load that throws.
    if (!provider) throw RuntimeError("the vision provider could not be built");
    // Asked for before anything is published: if it throws, "ready" is never shown.
    const std::string model = provider->model_name();
    {
      // Provider, state and error change together, so whoever reads "ready" in the same locked
      // copy also finds the provider.
      std::lock_guard lock(mu_);
      vision_provider_ = provider;
      vision_load_state_ = "ready";
      vision_load_error_.reset();
    }
    instance_->console().line("[vision] Provider loaded: " + model);
    log().info("vision: provider loaded model=" + model);
    if (seams_.make_enricher) {
      // The path is read now rather than kept from construction, so a load started by the end of
      // setup gets the catalog just chosen. A null enricher leaves vision ready without
      // enrichment.
      if (auto enricher = seams_.make_enricher(catalogs_->db_path(), provider)) {
        {
          std::lock_guard lock(mu_);
          bg_enricher_ = enricher;
        }
        // Tells it at once about a scan that finished while the model loaded.
        scans_->attach_enricher(enricher);
      }
    }
  } catch (const VisionLibraryMissing& e) {
    // Handlers are tried in order, so this specific one stands before the general one. Users see
    // the library and its install command; the exception's own text goes only to the log.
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

// The test and the change share one lock, so of two calls at once only one starts a load.
void VisionService::enable_after_setup() {
  {
    std::lock_guard lock(mu_);
    if (enable_vision_) return;
    // Must be set before the start below: both the starter and the loader read it, and would
    // otherwise print the disabled line and stop.
    enable_vision_ = true;
    vision_disabled_reason_.reset();
  }
  // Called after the lock is released, because it takes mu_ itself and std::mutex cannot be locked
  // twice by one thread.
  start_vision_if_enabled();
}

}  // namespace lumatrove::server

// Vision as the server holds it: the factory of the provider it loads on "vision-load" and the
// capability report (the vision subsystem's, under the server's names).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "lumatrove/vision/capability.h"
#include "lumatrove/vision/dependencies.h"
#include "lumatrove/vision/model_download.h"
#include "lumatrove/vision/provider.h"

namespace lumatrove::server {

using vision::kVisionCapabilitySchema;
using vision::VisionProvider;
// A vision component this installation lacks; `install_command` is how to add it here.
using VisionLibraryMissing = vision::VisionDependencyMissing;

// Builds the provider; throws VisionLibraryMissing, or another error saying why it cannot.
using VisionProviderFactory = std::function<std::shared_ptr<VisionProvider>()>;

// The default factory: the default CLIP provider with the weights the model cache finds.
// Throws VisionLibraryMissing or RuntimeError ("Failed to load ...").
std::shared_ptr<VisionProvider> default_vision_provider();

// Fetches what the model folder lacks of the default model before the provider is built, when
// the user asked for vision; stops when `cancel` is set. Returns what it fetched (nothing missing:
// an empty plan). Throws vision::VisionDownloadError saying what happened and how to place the
// files by hand.
using VisionModelFetcher = std::function<vision::DownloadPlan(const std::atomic<bool>* cancel)>;

// The default fetcher: the published files, over HTTPS, into the user model folder, with the
// process's download progress (which /status shows).
vision::DownloadPlan default_fetch_vision_model(const std::atomic<bool>* cancel);

// What the report is built from, and the probes behind it (real ones unless replaced).
using VisionInputs = vision::CapabilityInputs;
using VisionProbes = vision::CapabilityProbes;

// The "lumatrove.vision-capability/1" document; catalog facts only when `inputs.conn` is set.
// Never throws.
using vision::capability_snapshot;

}  // namespace lumatrove::server

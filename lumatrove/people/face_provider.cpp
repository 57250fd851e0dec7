// The face-provider registry.
#include "lumatrove/people/face_provider.h"

#include <map>
#include <mutex>

#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::people {

namespace {

// Maps slugs to factories in one process-wide table guarded by its mutex, and builds a provider
// from them on request. Registration and lookup clean the name the same way, so " Null " finds
// "null". A lookup that yields no provider ends in a NullFaceProvider.
struct Registry {
  std::mutex lock;
  std::map<std::string, FaceProviderFactory> factories{
      {"null", [] { return std::make_shared<NullFaceProvider>(); }}};
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: providers may be asked for at exit
  return *r;
}

std::string slug_of(std::string_view name) { return util::to_lower_ascii(util::trim(name)); }

}  // namespace

void register_provider(std::string_view slug, FaceProviderFactory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.factories[slug_of(slug)] = std::move(factory);
}

std::shared_ptr<FaceProvider> get_face_provider(std::optional<std::string_view> name) {
  try {
    const std::string slug = name ? slug_of(*name) : std::string("null");
    FaceProviderFactory factory;
    {
      // The factory is copied under the lock but run after its release, so it may itself call
      // register_provider or get_face_provider without deadlock.
      Registry& r = registry();
      std::lock_guard<std::mutex> guard(r.lock);
      if (const auto it = r.factories.find(slug); it != r.factories.end()) factory = it->second;
    }
    if (factory) {
      // A factory returning null also falls through to the null provider, without a log entry.
      if (std::shared_ptr<FaceProvider> provider = factory()) return provider;
    }
  } catch (const std::exception&) {
    util::log_swallowed_failure(logging::get_logger("faces"), "making a face provider",
                                "the null provider is used");
  }
  return std::make_shared<NullFaceProvider>();
}

}  // namespace lumatrove::people

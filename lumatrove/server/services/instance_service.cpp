// This instance's start-up warnings, support-bundle path and serve-loop hook.
#include "lumatrove/server/services/instance_service.h"

namespace lumatrove::server {

// Holds what one run of the server knows about itself. Identity, console, starter and access are
// fixed here and read without the lock; the warnings, bundle path and stop hook change under mu_.
// access_ takes its port from identity_, which must therefore be initialised first.
InstanceService::InstanceService(Identity identity, std::shared_ptr<Console> console,
                                 ProgramStarter start_program)
    : identity_(std::move(identity)),
      console_(std::move(console)),
      start_program_(std::move(start_program)),
      access_(std::make_shared<Access>(make_secret(), identity_.port)) {}

std::vector<std::string> InstanceService::startup_warnings() const {
  std::lock_guard lock(mu_);
  return startup_warnings_;
}

void InstanceService::add_startup_warning(const std::string& warning) {
  std::lock_guard lock(mu_);
  startup_warnings_.push_back(warning);
}

std::optional<std::string> InstanceService::last_support_bundle_path() const {
  std::lock_guard lock(mu_);
  return last_support_bundle_path_;
}

void InstanceService::set_last_support_bundle_path(const std::string& path) {
  std::lock_guard lock(mu_);
  last_support_bundle_path_ = path;
}

void InstanceService::set_stop_serving(std::function<void()> stop) {
  std::lock_guard lock(mu_);
  stop_serving_ = std::move(stop);
}

std::function<void()> InstanceService::stop_serving_function() const {
  std::lock_guard lock(mu_);
  return stop_serving_;
}

void InstanceService::stop_serving_soon() {
  // The hook is copied before the thread starts, so it runs without mu_; an empty hook lets the
  // thread end at once.
  util::Thread started("lt-shutdown", [stop = stop_serving_function()](std::stop_token) {
    if (stop) stop();
  });
  util::Thread earlier;
  {
    std::lock_guard lock(mu_);
    // Empties stopping_ before the assignment, which would otherwise have to deal with an earlier,
    // possibly running thread while mu_ is held.
    std::swap(earlier, stopping_);
    stopping_ = std::move(started);
  }
  // `earlier` is joined here, without the lock.
}

}  // namespace lumatrove::server

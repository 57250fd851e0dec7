// The console's lines, written whole under its lock.
#include "lumatrove/server/console.h"

namespace lumatrove::server {

void Console::line(const std::string& text) {
  std::lock_guard lock(mu_);
  if (!out_) return;
  *out_ << text << '\n';
  out_->flush();
}

void Console::close() {
  std::lock_guard lock(mu_);
  out_ = nullptr;
}

}  // namespace lumatrove::server

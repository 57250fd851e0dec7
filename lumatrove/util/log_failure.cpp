// Debug lines for failures that degrade to an empty answer.
#include "lumatrove/util/log_failure.h"

#include <exception>
#include <string>

#include "lumatrove/errors.h"

namespace lumatrove::util {

void log_swallowed_failure(const logging::Logger& logger, std::string_view where) noexcept {
  try {
    if (!logger.enabled_for(logging::Level::DEBUG)) return;
    const FailureInfo failure = describe_failure(std::current_exception());
    logger.debug(std::string(where) + " failed: " + failure.kind + ": " + failure.message);
  } catch (...) {
    // Logging is best effort; the caller has already chosen its answer.
  }
}

}  // namespace lumatrove::util

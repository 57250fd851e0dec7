// The degrade-to-nothing log line.
#include "lumatrove/search/degraded_log.h"

#include <exception>
#include <string>

#include "lumatrove/errors.h"

namespace lumatrove::search::detail {

void log_degraded(const logging::Logger& logger, std::string_view where,
                  std::string_view consequence) noexcept {
  try {
    const FailureInfo failure = describe_failure(std::current_exception());
    std::string line(where);
    line += " failed (";
    line += consequence;
    line += "): " + failure.kind + ": " + failure.message;
    logger.warning(line);
  } catch (...) {
    // Logging must not turn a handled failure into a new one.
  }
}

}  // namespace lumatrove::search::detail

// One log line for a search step that fails and degrades to nothing, so an empty answer can be
// traced in the log while the user's terminal stays quiet.
#pragma once

#include <string_view>

#include "lumatrove/logging_setup.h"

namespace lumatrove::search::detail {

// Logs "<where> failed (<consequence>): <kind>: <message>" at WARNING for the exception being
// handled. Call only inside a catch block. Never throws.
void log_degraded(const logging::Logger& logger, std::string_view where,
                  std::string_view consequence) noexcept;

}  // namespace lumatrove::search::detail

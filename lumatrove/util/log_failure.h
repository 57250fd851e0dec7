// The one log line for a failure that a caller deliberately turns into an empty answer.
#pragma once

#include <string_view>

#include "lumatrove/util/logging_setup.h"

namespace lumatrove::util {

// Call inside a catch block: writes "<where> failed: <kind>: <message>" for the exception being
// handled, at debug level. Never throws.
void log_swallowed_failure(const logging::Logger& logger, std::string_view where) noexcept;

// The same line with what the failure costs the answer, at `level`: "<where> failed
// (<consequence>): <kind>: <message>". Never throws.
void log_swallowed_failure(const logging::Logger& logger, std::string_view where,
                           std::string_view consequence,
                           logging::Level level = logging::Level::WARNING) noexcept;

// The same line about one item (a file, a part of it), "<where> failed for <subject>
// (<consequence>): <kind>: <message>", without the parentheses when `consequence` is empty. The
// line is put together only when `level` is kept, so a per-file failure costs a scan nothing
// while that level is off. Never throws.
void log_swallowed_failure(const logging::Logger& logger, std::string_view where,
                           std::string_view subject, std::string_view consequence,
                           logging::Level level) noexcept;

}  // namespace lumatrove::util

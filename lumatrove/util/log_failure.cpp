// Debug lines for failures that degrade to an empty answer.
#include "lumatrove/util/log_failure.h"

#include <exception>
#include <string>

#include "lumatrove/util/errors.h"

namespace lumatrove::util {

namespace {

// Turns the exception now being handled into one log line. The public overloads differ only in
// which parts they fill in; write_line does the work, taking the exception from
// std::current_exception, so a call has meaning only inside a catch block. An empty subject or
// consequence drops its part of the line together with the punctuation around it.
void write_line(const logging::Logger& logger, logging::Level level, std::string_view where,
                std::string_view subject, std::string_view consequence) noexcept {
  try {
    // Checked first, so that a level that is off costs neither the description nor the string
    // building.
    if (!logger.enabled_for(level)) return;
    const FailureInfo failure = describe_failure(std::current_exception());
    std::string line(where);
    line += " failed";
    if (!subject.empty()) {
      line += " for ";
      line += subject;
    }
    if (!consequence.empty()) {
      line += " (";
      line += consequence;
      line += ")";
    }
    line += ": " + failure.kind + ": " + failure.message;
    logger.log(level, line);
  } catch (...) {
    // Logging is best effort; the caller has already chosen its answer.
  }
}

}  // namespace

void log_swallowed_failure(const logging::Logger& logger, std::string_view where) noexcept {
  write_line(logger, logging::Level::DEBUG, where, {}, {});
}

void log_swallowed_failure(const logging::Logger& logger, std::string_view where,
                           std::string_view consequence, logging::Level level) noexcept {
  write_line(logger, level, where, {}, consequence);
}

void log_swallowed_failure(const logging::Logger& logger, std::string_view where,
                           std::string_view subject, std::string_view consequence,
                           logging::Level level) noexcept {
  write_line(logger, level, where, subject, consequence);
}

}  // namespace lumatrove::util

// Values quoted the way messages and logs show them.
#pragma once

#include <string>
#include <string_view>

namespace lumatrove::util {

// A value quoted the way messages show it: single quotes (double quotes when the text holds a
// single quote and no double quote), with backslash escapes for quotes, backslashes and controls.
std::string py_repr(std::string_view text);

// A failed system call's message for `path`, as it reaches logs and the catalog: the system's text
// for `err` (an errno value), ": " and the path quoted as py_repr quotes it.
std::string os_error_text(int err, std::string_view path);

}  // namespace lumatrove::util

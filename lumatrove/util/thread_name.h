// Naming the calling thread for the operating system's tools (ps, top, gdb).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumatrove::util {

// The longest thread name Linux keeps, in bytes (the terminating zero excluded).
inline constexpr std::size_t kOsThreadNameMax = 15;

// `name` cut to what the system keeps: at most 15 bytes, never inside a UTF-8 sequence.
std::string os_thread_name(std::string_view name);

// Names the calling thread os_thread_name(name); logs keep the full name themselves. A refusal by
// the system is ignored. Never throws.
void set_current_thread_name(std::string_view name) noexcept;

}  // namespace lumatrove::util

// Lowering the calling thread's scheduling priority for work that runs behind the user's requests.
#pragma once

namespace lumatrove::util {

// The niceness background work takes: the scheduler then gives requests the processor first.
inline constexpr int kBackgroundNiceness = 10;

// Raises the calling thread's niceness to at least `niceness` (never lowers it); the threads and
// child processes it starts afterwards inherit it. A refusal by the system is logged at debug
// level and ignored. Never throws.
void lower_current_thread_priority(int niceness = kBackgroundNiceness) noexcept;

}  // namespace lumatrove::util

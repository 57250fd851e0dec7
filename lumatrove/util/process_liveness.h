// Whether a process still runs: its id together with its start time, so that an id the system
// has handed to a later process does not count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumatrove::util {

// When process `pid` started, in epoch seconds; nothing when no live process has that id (a
// zombie counts as ended) or the platform does not say. Never throws.
std::optional<std::int64_t> process_start_epoch(long pid);

// This process's token: its id in decimal, "-", and its start time as a UTC text. The start time
// tells this process apart from an earlier one that had the same id. Thread-safe.
const std::string& process_token();
// The token of the running process `pid`, or nothing when no such process runs (or its start time
// cannot be read). Never throws.
std::optional<std::string> process_token_for(long pid);
// True when the process that wrote `token` still runs: a live process has its id and started at
// its time. An absent or malformed token is not live. Never throws.
bool token_is_live(std::string_view token);

// True when process `pid` runs and started no later than `written_at` (epoch seconds, with the
// start-time tolerance): the process that wrote a record at that time, not a later one given the
// same id. Without `written_at` any live process of that id counts. Where the start time cannot be
// read, a process that exists (signal 0 delivered, or denied) counts. Never throws; never sends
// anything to the process.
bool process_alive_since(long pid, std::optional<std::int64_t> written_at = std::nullopt);

}  // namespace lumatrove::util

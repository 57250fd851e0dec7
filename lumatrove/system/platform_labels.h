// The user-interface wording that names the operating system's file manager, example paths and
// relaunch steps.
#pragma once

#include <string>
#include <string_view>

#include "lumatrove/util/host.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::platform_labels {

// "macos", "windows", "linux" or "other".
std::string platform_key(Platform platform = current_platform());
// The platform key for an operating-system name as uname reports it ("Darwin", "Windows", "Linux").
std::string platform_key_for_system(std::string_view system_name);
// "Finder", "Explorer" or "file manager".
std::string file_manager_name(Platform platform = current_platform());
std::string reveal_label(Platform platform = current_platform());
std::string path_example(Platform platform = current_platform());
std::string relaunch_hint(Platform platform = current_platform());

// {"os", "file_manager", "reveal_label", "path_example", "relaunch_hint"} in that order.
Row payload(Platform platform = current_platform());

}  // namespace lumatrove::platform_labels

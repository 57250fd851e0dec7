// Where a server's log goes for the catalog it serves.
#pragma once

#include <filesystem>
#include <optional>

#include "lumatrove/util/host.h"

namespace lumatrove::logging {

// The data directory whose "logs" folder receives the log of a server for the catalog at
// `db_path`: LUMATROVE_DATA_DIR when it is set and not empty, so the log lands where the support
// bundle and the doctor look for it; otherwise the catalog's own folder (made absolute), or
// nothing, meaning the default data directory, for a catalog path without a folder. Never throws.
std::optional<std::filesystem::path> catalog_log_data_dir(const std::filesystem::path& db_path,
                                                          const Env& env = process_env());

}  // namespace lumatrove::logging

// What a support bundle holds and never holds, as the page and the command list them.
#include "lumatrove/admin/support_bundle.h"

namespace lumatrove::support_bundle {

const std::array<std::string, 7> INCLUDED_SUMMARY = {
    "app version and build identifier",
    "health-check (doctor) report",
    "recent logs (paths redacted by default)",
    "sanitized configuration summary",
    "database schema version, file size, and high-level counts",
    "launcher/setup state",
    std::string("OS, ") + RUNTIME_NAME + ", and dependency summary",
};

const std::array<std::string, 12> EXCLUDED_SUMMARY = {
    "sqlite database file", "file contents",   "extracted text",      "thumbnails",
    "embeddings",           "per-file hashes", "search history",      "saved queries",
    "credentials",          "tokens",          "environment secrets", "arbitrary user files",
};

}  // namespace lumatrove::support_bundle

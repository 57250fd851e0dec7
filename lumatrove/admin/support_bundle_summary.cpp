// What a support bundle holds and never holds, as the page and the command list them, and the
// program's slot for the admin module that writes it.
#include "lumatrove/admin/support_bundle.h"

// Defined when the module's code is linked into this program (the tests, the benchmarks); the
// programs load it from its file instead.
LUMATROVE_MODULE_ENTRY __attribute__((weak)) std::uint32_t lumatrove_admin_module_init(
    std::uint32_t program_abi_version);

namespace lumatrove::support_bundle {

util::ModuleSlot<BundleWriter>& bundle_writer_slot() {
  static util::ModuleSlot<BundleWriter> slot({"lumatrove-admin.so", "lumatrove_admin_module_init",
                                              "libzip", "is needed to write the support bundle",
                                              LUMATROVE_MODULE_BUILD_COPY,
                                              &lumatrove_admin_module_init});
  return slot;
}

const std::array<std::string, 7> kIncludedSummary = {
    "app version and build identifier",
    "health-check (doctor) report",
    "recent logs (paths redacted by default)",
    "sanitized configuration summary",
    "database schema version, file size, and high-level counts",
    "launcher/setup state",
    std::string("OS, ") + kRuntimeName + ", and dependency summary",
};

const std::array<std::string, 12> kExcludedSummary = {
    "sqlite database file", "file contents",   "extracted text",      "thumbnails",
    "embeddings",           "per-file hashes", "search history",      "saved queries",
    "credentials",          "tokens",          "environment secrets", "arbitrary user files",
};

}  // namespace lumatrove::support_bundle

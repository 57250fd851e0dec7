// The table of specialised extractors: which handler and MIME types each reads, and how to make
// it. The extractors over outside libraries live in the extractors module, which adds its rows
// when it loads; the program loads it the first time a row of one of its handlers is asked for.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/extractors/base.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::extractors {

// One row of the dispatch table. `mime_types` empty means any type of the handler.
struct ExtractorRegistration {
  const char* name;
  const char* handler;
  std::span<const char* const> mime_types;
  std::unique_ptr<BaseExtractor> (*make)();
};

// A handler whose rows come from a module that cannot be loaded: its files have no available
// decoder.
struct UnavailableHandler {
  std::string handler;
  std::string reason;  // the loader's message
};

// The dispatch table as this process has it: the rows in match order (the first row whose
// handler and MIME type match decides) and the handlers whose module is missing.
struct ExtractorTable {
  std::vector<ExtractorRegistration> rows;
  std::vector<UnavailableHandler> unavailable;
};

// The GPS-only read of the photo extractor's module: {"gps_lat", "gps_lon"[, "gps_altitude"]} or
// nothing when the file holds no complete position.
using GpsReader = std::optional<Row> (*)(const std::filesystem::path& path);

// What a module registers: which module it is (the program's ModuleInfo of it), its extractor rows
// and, when it reads photos, its GPS read.
struct ExtractorModuleRows {
  const util::ModuleInfo* module;
  std::span<const ExtractorRegistration> extractors;
  GpsReader read_gps = nullptr;
};

// A module of extractor rows, and the handlers its rows read: those are reported unavailable when
// it cannot be loaded.
struct ExtractorModule {
  const util::ModuleInfo* module;
  std::span<const char* const> handlers;
};

// Adds a module's rows after the rows already there. Called from a module's entry. Thread-safe.
void register_extractor_rows(const ExtractorModuleRows& rows);

// The extractor table: the program's own rows, then the rows of each module of `modules`, loaded
// first (once per process; a module that cannot be loaded lists its handlers as unavailable).
// Thread-safe.
ExtractorTable extractor_table(std::span<const ExtractorModule> modules);
// The same over the program's own modules.
ExtractorTable extractor_table();

// The rows in match order over the program's own modules (those of a missing module left out).
std::vector<ExtractorRegistration> extractor_registry();

// A new instance of the extractor `name`, loading the program's modules when no row has that name
// yet; nothing when no row has it. Throws util::ModuleMissing when the row's module cannot be
// loaded. Thread-safe.
std::unique_ptr<BaseExtractor> make_registered_extractor(std::string_view name);

// The registered GPS read, loading the photo extractor's module first. Throws util::ModuleMissing
// when it cannot be loaded. Thread-safe.
GpsReader registered_gps_reader();

// True when `reg` applies to a file of this handler and MIME type.
bool registration_matches(const ExtractorRegistration& reg, std::string_view handler,
                          std::string_view mime_type);

// The extractors module, and whether its code or its file is there, without loading it. Never
// throws.
const util::ModuleInfo& extractors_module();
bool extractors_module_present();

}  // namespace lumatrove::extractors

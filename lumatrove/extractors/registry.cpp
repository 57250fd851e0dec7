// The specialised-extractor dispatch rows: the video extractor's, which the program carries, and
// those its modules register when they load.
#include "lumatrove/extractors/registry.h"

#include <array>
#include <mutex>
#include <utility>

#include "lumatrove/extractors/video.h"
#include "lumatrove/system/constants.h"

// Defined when the extractors module's code is linked into this program (the tests, the
// benchmarks); the programs load it from its file instead.
LUMATROVE_MODULE_ENTRY __attribute__((weak)) std::uint32_t lumatrove_extractors_module_init(
    std::uint32_t program_abi_version);

namespace lumatrove::extractors {

namespace {

const std::array<ExtractorRegistration, 1> kBuiltIn = {{
    {"video", Handler::kVideo, {}, make_video_extractor},
}};

// The handlers the extractors module reads: without the module their files have no decoder.
constexpr std::array<const char*, 4> kModuleHandlers = {Handler::kPhoto, Handler::kAudio,
                                                        Handler::kArchive, Handler::kDocument};

struct Registered {
  std::mutex mutex;
  std::vector<std::pair<const util::ModuleInfo*, ExtractorRegistration>> rows;
  GpsReader read_gps = nullptr;
};

Registered& registered() {
  static Registered* table = new Registered;  // module rows stay as long as their modules do
  return *table;
}

const std::array<ExtractorModule, 1>& program_modules() {
  static const std::array<ExtractorModule, 1> modules = {{{&extractors_module(), kModuleHandlers}}};
  return modules;
}

}  // namespace

const util::ModuleInfo& extractors_module() {
  static const util::ModuleInfo module{"lumatrove-extractors.so",
                                       "lumatrove_extractors_module_init",
                                       "TagLib, libarchive, libzip, poppler, gumbo and libvips",
                                       "are needed to read photos, audio, archives and documents",
                                       LUMATROVE_MODULE_BUILD_COPY,
                                       &lumatrove_extractors_module_init};
  return module;
}

bool extractors_module_present() {
  return util::module_present(extractors_module());
}

void register_extractor_rows(const ExtractorModuleRows& rows) {
  Registered& table = registered();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (const ExtractorRegistration& row : rows.extractors)
    table.rows.emplace_back(rows.module, row);
  if (rows.read_gps) table.read_gps = rows.read_gps;
}

ExtractorTable extractor_table(std::span<const ExtractorModule> modules) {
  ExtractorTable out;
  out.rows.assign(kBuiltIn.begin(), kBuiltIn.end());
  // Loaded before the lock is taken: a module's entry registers its rows under it.
  std::vector<const util::ModuleInfo*> loaded;
  for (const ExtractorModule& m : modules) {
    try {
      util::load_module(*m.module);
      loaded.push_back(m.module);
    } catch (const util::ModuleMissing& e) {
      // The loader has logged why, once; no decoder of these handlers is available.
      for (const char* handler : m.handlers) out.unavailable.push_back({handler, e.what()});
    }
  }
  Registered& table = registered();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (const util::ModuleInfo* module : loaded) {
    for (const auto& [from, row] : table.rows) {
      if (from == module) out.rows.push_back(row);
    }
  }
  return out;
}

ExtractorTable extractor_table() {
  return extractor_table(program_modules());
}

std::vector<ExtractorRegistration> extractor_registry() {
  return extractor_table().rows;
}

std::unique_ptr<BaseExtractor> make_registered_extractor(std::string_view name) {
  for (const ExtractorRegistration& row : kBuiltIn) {
    if (name == row.name) return row.make();
  }
  for (const ExtractorModule& m : program_modules()) util::load_module(*m.module);
  Registered& table = registered();
  std::unique_ptr<BaseExtractor> (*make)() = nullptr;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    for (const auto& [from, row] : table.rows) {
      if (name == row.name) {
        make = row.make;
        break;
      }
    }
  }
  return make ? make() : nullptr;
}

GpsReader registered_gps_reader() {
  util::load_module(extractors_module());
  Registered& table = registered();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (!table.read_gps) throw RuntimeError("the extractors module registered no GPS read");
  return table.read_gps;
}

bool registration_matches(const ExtractorRegistration& reg, std::string_view handler,
                          std::string_view mime_type) {
  if (handler != reg.handler) return false;
  if (reg.mime_types.empty()) return true;
  for (const char* mime : reg.mime_types) {
    if (mime_type == mime) return true;
  }
  return false;
}

}  // namespace lumatrove::extractors

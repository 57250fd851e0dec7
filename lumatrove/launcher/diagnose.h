// `launch --diagnose`: whether a launch would start, and with what, without starting anything.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "lumatrove/launcher/launch.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::launcher {

inline constexpr const char* kDiagnoseSchema = "lumatrove.launch-diagnose/1";

// The optional components the report lists: heic_previews, previews, ocr, video_metadata and
// geocoder, each true or false.
using OptionalProbe = std::function<Json()>;
using ToolFinder = std::function<bool(const std::string& name)>;

struct DiagnoseSeams {
  HttpGet http_get{};                       // http_get_json
  PortProbe port_free{};                    // port_available
  FindSpec find_spec{};                     // component_built_in
  std::function<bool()> model_cached_fn{};  // vision_model_cached
  ToolFinder which{};                       // tools::find_tool
  std::function<bool()> fts5_fn{};          // doctor::fts5_available
  OptionalProbe optional_fn{};              // the image library, HEIF, OCR and geocoder probes
  std::function<bool(const fs::path&)> logs_writable{};  // logs_dir_writable
  std::optional<fs::path> page_file{};                   // server::default_page_file()
  std::optional<fs::path> home{};                        // for the display paths
  std::ostream* out = nullptr;                           // standard output
};

// True when `log_dir` is a folder and the doctor's write probe succeeds in it.
bool logs_dir_writable(const fs::path& log_dir);

// "lumatrove launch", then "--db PATH" when the catalog came from --db, then "--port N" when the
// port is not 8765.
std::string likely_command(const std::string& db_source, const std::string& db_path,
                           const LaunchOptions& options);

// The report as a JSON object (without writing it). Reads the catalog only through a read-only
// connection; starts nothing; the only write is the logs folder's test file. Never throws.
Json build_diagnose_report(const LaunchOptions& options, const DiagnoseSeams& seams = {});

// The text form of the report.
std::string format_diagnose_text(const Json& report);

// Writes the report (JSON with two-space indentation and sorted keys, or the text form) and a line
// end; returns 1 when the catalog is missing, unreadable, not writable or not SQLite, or FTS5 or
// the page file is missing, else 0. Never throws.
int run_diagnose(const LaunchOptions& options, bool json_output = false,
                 const DiagnoseSeams& seams = {});

}  // namespace lumatrove::launcher

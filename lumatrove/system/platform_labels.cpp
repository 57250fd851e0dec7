// One wording table per system; Windows wording never names macOS things and the neutral one no
// tools.
#include "lumatrove/system/platform_labels.h"
#include "lumatrove/util/json.h"

namespace lumatrove::platform_labels {

namespace {

// Holds the interface wording that differs by operating system and hands it out piece by piece or
// as one JSON object. The label functions each read one column of the row that wording() picks,
// and payload gathers them together with the key from platform_key. The tables are constants, so
// calls share no changing state and may come in any order.
struct Wording {
  const char* key;
  const char* file_manager;
  const char* reveal;
  const char* path_example;
  const char* relaunch;
};

constexpr Wording kMacos{"macos", "Finder", "Reveal in Finder", "/Users/you/Pictures",
                         "To use Lumatrove again, open the app from your Applications folder."};
constexpr Wording kWindows{"windows", "Explorer", "Show in Explorer", R"(C:\Users\you\Pictures)",
                          "To use Lumatrove again, run start.cmd from the Lumatrove folder."};
constexpr Wording kNeutral{"linux", "file manager", "Show in file manager", "/home/you/Pictures",
                           "To use Lumatrove again, run ./start.sh from the Lumatrove folder."};

// The reference stays valid for the whole run because the tables have static storage. Linux and
// unrecognised platforms share the neutral row.
const Wording& wording(Platform platform) {
  switch (platform) {
    case Platform::macos:
      return kMacos;
    case Platform::windows:
      return kWindows;
    default:
      return kNeutral;
  }
}

}  // namespace

std::string platform_key(Platform platform) {
  switch (platform) {
    case Platform::macos:
      return "macos";
    case Platform::windows:
      return "windows";
    case Platform::linux:
      return "linux";
    default:
      return "other";
  }
}

// The match is exact and case-sensitive: "darwin" gives "other".
std::string platform_key_for_system(std::string_view system_name) {
  if (system_name == "Darwin") return "macos";
  if (system_name == "Windows") return "windows";
  if (system_name == "Linux") return "linux";
  return "other";
}

std::string file_manager_name(Platform platform) {
  return wording(platform).file_manager;
}
std::string reveal_label(Platform platform) {
  return wording(platform).reveal;
}
std::string path_example(Platform platform) {
  return wording(platform).path_example;
}
std::string relaunch_hint(Platform platform) {
  return wording(platform).relaunch;
}

Row payload(Platform platform) {
  Row out = Row::object();
  // Taken from platform_key, which keeps "linux" and "other" apart although both get the same
  // neutral wording.
  out["os"] = platform_key(platform);
  out["file_manager"] = file_manager_name(platform);
  out["reveal_label"] = reveal_label(platform);
  out["path_example"] = path_example(platform);
  out["relaunch_hint"] = relaunch_hint(platform);
  return out;
}

}  // namespace lumatrove::platform_labels

// Tiny weight archives of the published kind, written by the write_clip_archive program (built
// only where the tensor runtime is). Include after defining nothing: the build gives the files
// that use it the program's path.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/vision/tiny_clip.h"

namespace lumatrove::testing {

#ifdef LUMATROVE_WRITE_CLIP_ARCHIVE
inline constexpr bool kArchivesCanBeWritten = true;
inline constexpr const char* kArchiveWriter = LUMATROVE_WRITE_CLIP_ARCHIVE;
#else
inline constexpr bool kArchivesCanBeWritten = false;
inline constexpr const char* kArchiveWriter = "";
#endif

// Writes `archive` (ViT-B-32.pt style, tiny_config's shape) and the same weights as
// `safetensors`; `options` are the writer's (--omit NAME, --extra NAME, --scalar NAME=VALUE,
// --reshape NAME). True when the writer succeeded.
inline bool write_tiny_archive(const fs::path& archive, const fs::path& safetensors,
                               const std::string& options = "") {
  fs::create_directories(archive.parent_path());
  fs::create_directories(safetensors.parent_path());
  const std::string command = std::string("'") + kArchiveWriter + "' '" + archive.string() +
                              "' '" + safetensors.string() + "' '" +
                              tiny_config().to_json_text() + "' " + options;
  return kArchivesCanBeWritten && std::system(command.c_str()) == 0;
}

}  // namespace lumatrove::testing

// Where a catalog's previews live. Each catalog has a folder of its own beside it, named after the
// catalog file, so two catalogs in one folder never overwrite each other's "<file id>.jpg". Older
// catalogs wrote into a shared "thumbs" folder; rows that point there keep being served.
#pragma once

#include <filesystem>
#include <vector>

namespace lumatrove::preview {

namespace fs = std::filesystem;

// "<catalog file name>.thumbs" in the folder of the absolute catalog path (the current folder
// when the path is empty).
fs::path catalog_preview_dir(const fs::path& catalog_path);

// The shared "thumbs" folder beside the catalog that earlier versions wrote into.
fs::path legacy_preview_dir(const fs::path& catalog_path);

// Both folders a catalog's recorded previews may lie in: its own first, then the legacy one.
std::vector<fs::path> catalog_preview_roots(const fs::path& catalog_path);

}  // namespace lumatrove::preview

/*
 * Works out, by path arithmetic alone, which folders may hold a catalog's previews; no folder is
 * created or looked for here.
 */
#include "lumatrove/preview/preview_dir.h"

#include <system_error>

namespace lumatrove::preview {

namespace {

fs::path absolute_catalog(const fs::path& catalog_path) {
  std::error_code ec;
  if (catalog_path.empty()) return fs::current_path(ec);
  fs::path absolute = fs::absolute(catalog_path, ec);
  // If the absolute path cannot be worked out, the path as given is used instead of throwing.
  return ec ? catalog_path : absolute;
}

}  // namespace

fs::path catalog_preview_dir(const fs::path& catalog_path) {
  if (catalog_path.empty()) return absolute_catalog(catalog_path) / "thumbs";
  const fs::path absolute = absolute_catalog(catalog_path);
  return absolute.parent_path() / (absolute.filename().string() + ".thumbs");
}

fs::path legacy_preview_dir(const fs::path& catalog_path) {
  if (catalog_path.empty()) return absolute_catalog(catalog_path) / "thumbs";
  return absolute_catalog(catalog_path).parent_path() / "thumbs";
}

std::vector<fs::path> catalog_preview_roots(const fs::path& catalog_path) {
  fs::path own = catalog_preview_dir(catalog_path);
  fs::path legacy = legacy_preview_dir(catalog_path);
  // /data/a.db gives /data/a.db.thumbs and /data/thumbs; an empty path gives the same folder
  // twice, listed once.
  if (own == legacy) return {own};
  return {own, legacy};
}

}  // namespace lumatrove::preview

/*
 * Checks that a catalog's preview folder is its full file name plus .thumbs, made absolute when
 * the name is relative, and that the legacy folder shared by neighbouring catalogs comes second
 * among the roots.
 */
#include "lumatrove/preview/preview_dir.h"

#include <gtest/gtest.h>

namespace lumatrove::preview {
namespace {

TEST(PreviewDir, EachCatalogInAFolderHasItsOwn) {
  EXPECT_EQ(catalog_preview_dir("/data/a.db"), fs::path("/data/a.db.thumbs"));
  EXPECT_EQ(catalog_preview_dir("/data/b.db"), fs::path("/data/b.db.thumbs"));
  EXPECT_EQ(legacy_preview_dir("/data/a.db"), fs::path("/data/thumbs"));
  EXPECT_EQ(catalog_preview_dir("a.db"), fs::current_path() / "a.db.thumbs");
  EXPECT_EQ(catalog_preview_roots("/data/a.db"),
            (std::vector<fs::path>{"/data/a.db.thumbs", "/data/thumbs"}));
}

}  // namespace
}  // namespace lumatrove::preview

// Verbs for laying out the files that timeline detection reads: dated files in named folders,
// GPS positions, and detected events handed to the store without running detection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/timeline/grouper.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/time.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::testing {

// Noon UTC of the day, in epoch seconds.
inline std::int64_t noon(std::int64_t year, unsigned month, unsigned day) {
  return util::days_from_civil(year, month, day) * 86400 + 12 * 3600;
}

// A file at `path` modified at `modified_at` (nothing: no time) with `mime`.
inline std::int64_t dated_file(CatalogFixture& cat, const std::string& path,
                               std::optional<std::int64_t> modified_at,
                               const std::string& mime = "image/jpeg") {
  FileSpec spec;
  spec.path = path;
  spec.mime_type = mime;
  const std::int64_t id = cat.add_file(spec);
  cat.conn().execute("UPDATE files SET modified_at = ? WHERE id = ?",
                     {modified_at ? Json(*modified_at) : Json(nullptr), id});
  cat.conn().commit();
  return id;
}

// A raw event as detection would give it.
inline timeline::RawEvent raw_event(const std::string& title, std::optional<std::string> start,
                                    const std::string& source, const std::string& confidence,
                                    std::vector<std::int64_t> files = {}) {
  timeline::RawEvent e;
  e.title = title;
  e.start_date = start;
  e.end_date = start;
  e.source = source;
  e.confidence = confidence;
  e.file_ids = std::move(files);
  return e;
}

}  // namespace lumatrove::testing

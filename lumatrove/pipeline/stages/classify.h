// The classify stage: MIME type and handler from the extension, the unchanged-file check, the
// file's catalog row, and its events.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/pipeline/stage_support.h"

namespace lumatrove::pipeline {

// Lower-case extension (with its dot) to MIME type: 103 extensions over 88 types.
extern const std::array<std::pair<const char*, const char*>, 103> kExtensionToMime;

// The MIME type of a lower-case extension; "application/octet-stream" for any other, the empty
// one included.
std::string extension_to_mime(std::string_view extension);

// The handler of a MIME type: the document and archive types of the application/ family, then
// image/, audio/, video/ and text/ by prefix, else "generic".
std::string mime_to_handler(std::string_view mime_type);

// The catalog row of a discovered file with its classification (times in whole seconds).
db::FileRecordFields catalog_fields(const models::FileRecord& rec, const std::string& mime_type,
                                    const std::string& handler);

class ClassifyStage {
 public:
  // Classifies each FileRecord of `in` until it ends or a stop, writes its catalog row
  // (through ctx.db) and takes its grouped commit before any event about it, emits FILE_UNCHANGED
  // or FILE_MODIFIED
  // and then FILE_FOUND (never waiting), and puts a ClassifiedRecord on `out`; always closes `in`
  // and `out`, also when a catalog failure escapes as an exception.
  void run(RecordQueue<models::FileRecord>& in, RecordQueue<models::ClassifiedRecord>& out,
           const StageContext& ctx);
};

}  // namespace lumatrove::pipeline

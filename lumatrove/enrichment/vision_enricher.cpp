// The vision enricher.
#include "lumatrove/enrichment/vision_enricher.h"

#include <filesystem>
#include <system_error>

#include "lumatrove/db/vision_queries.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/time.h"

namespace lumatrove::enrichment {

namespace {

// Turns one image file into a stored embedding and reports the result as an outcome value. Files
// are chosen by extension, then processing runs in a fixed order: compare the stored model, look
// for the file on disk, embed it, write the row. The embedding and write stages have their own
// catch, so the outcome's message tells which stage broke, and an outer catch takes what they
// leave.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("enrichment.vision");
  return logger;
}

// Gives "" for an absent key and for a value that is not a string, JSON null included.
std::string text_of(const FileRow& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

VisionEnricher::VisionEnricher(std::shared_ptr<vision::VisionProvider> provider, bool force)
    : provider_(std::move(provider)), force_(force) {}

std::string VisionEnricher::describe() const {
  return "Compute CLIP visual embeddings for image files (jpg, png, webp, heic, gif, tiff, bmp).";
}

bool VisionEnricher::is_eligible(const FileRow& row) const {
  return is_vision_image_ext(row_extension(row));
}

std::optional<std::vector<std::string>> VisionEnricher::eligible_extensions() const {
  return std::vector<std::string>(kVisionImageExts.begin(), kVisionImageExts.end());
}

EnrichmentOutcome VisionEnricher::process_file(db::Connection& conn, const FileRow& row) {
  const std::int64_t file_id = row["id"].get<std::int64_t>();
  try {
    const std::string model = provider_->model_name();
    if (!force_) {
      try {
        // The model name is compared, not the mere presence of a row, so a file embedded by a
        // different model goes through embedding again.
        if (db::get_vision_embedding_model(conn, file_id) == model) {
          return EnrichmentOutcome::skipped(file_id, "embedding exists for " + model);
        }
      } catch (const std::exception&) {
        // A failed read counts as no stored embedding: the cost is a repeated embedding, not a
        // failed file.
        util::log_swallowed_failure(log(), "vision: stored model read", "embedding again");
      }
    }
    const std::string path = text_of(row, "path");
    std::error_code ec;
    // The error_code form returns false instead of throwing, so a path whose status cannot be read
    // is also reported as a missing source.
    if (!std::filesystem::exists(path, ec)) {
      return EnrichmentOutcome::missing_source(file_id, "source file not found on disk: " + path);
    }
    vision::EmbeddingBlob blob;
    try {
      blob = provider_->embed_image(path);
    } catch (const std::exception& e) {
      const FailureInfo info = describe_failure(e);
      // Read errors get their own wording, which separates an unreadable file from a failure in
      // the embedding itself.
      if (info.kind == kOsErrorKind || info.io) {
        return EnrichmentOutcome::failed(file_id, "cannot read image: " + info.message);
      }
      return EnrichmentOutcome::failed(file_id,
                                       "embedding failed: " + info.kind + ": " + info.message);
    }
    try {
      db::upsert_vision_embedding(conn, file_id, model, blob, util::utc_iso_now(), false);
    } catch (const std::exception& e) {
      return EnrichmentOutcome::failed(file_id, std::string("DB write failed: ") + e.what());
    }
    return EnrichmentOutcome::success(file_id);
  } catch (const std::exception& e) {
    // Reached by exceptions outside the inner blocks, such as one from model_name().
    const FailureInfo info = describe_failure(e);
    return EnrichmentOutcome::failed(file_id,
                                     "embedding failed: " + info.kind + ": " + info.message);
  }
}

}  // namespace lumatrove::enrichment

// The "vision" enricher: CLIP image embeddings for image files.
#pragma once

#include <memory>

#include "lumatrove/enrichment/enricher.h"
#include "lumatrove/vision/provider.h"

namespace lumatrove::enrichment {

class VisionEnricher final : public Enricher {
 public:
  // Without `force`, files already embedded by the provider's model are skipped.
  explicit VisionEnricher(std::shared_ptr<vision::VisionProvider> provider, bool force = false);

  std::string name() const override { return "vision"; }
  std::string describe() const override;
  // Whether the extension, lower-cased, is one of kVisionImageExts.
  bool is_eligible(const FileRow& row) const override;
  // kVisionImageExts.
  std::optional<std::vector<std::string>> eligible_extensions() const override;
  // Embeds the image and stores the row without committing. Never throws.
  EnrichmentOutcome process_file(db::Connection& conn, const FileRow& row) override;

 private:
  std::shared_ptr<vision::VisionProvider> provider_;
  bool force_;
};

}  // namespace lumatrove::enrichment

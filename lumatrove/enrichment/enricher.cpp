// Outcome constructors and status names.
#include "lumatrove/enrichment/enricher.h"

#include "lumatrove/util/json.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::enrichment {

// Turns enrichment statuses into their text names and back, builds outcomes, and reads the
// extension from a file row. The names are written only here, and parse_status() compares against
// them, so both directions agree.
const char* status_value(EnrichmentStatus status) noexcept {
  switch (status) {
    case EnrichmentStatus::SUCCESS:
      return "success";
    case EnrichmentStatus::SKIPPED:
      return "skipped";
    case EnrichmentStatus::FAILED:
      return "failed";
    case EnrichmentStatus::INELIGIBLE:
      return "ineligible";
    case EnrichmentStatus::MISSING_SOURCE:
      return "missing_source";
  }
  // Reached only by a value outside the enumerators, which then reads as a failure.
  return "failed";
}

std::optional<EnrichmentStatus> parse_status(std::string_view value) noexcept {
  // A new status must be added to this list as well as to the switch, or its name will not parse.
  // The match is exact, so "Success" gives nothing.
  for (auto status :
       {EnrichmentStatus::SUCCESS, EnrichmentStatus::SKIPPED, EnrichmentStatus::FAILED,
        EnrichmentStatus::INELIGIBLE, EnrichmentStatus::MISSING_SOURCE}) {
    if (value == status_value(status)) return status;
  }
  return std::nullopt;
}

EnrichmentOutcome EnrichmentOutcome::success(std::int64_t file_id, std::string detail) {
  return {EnrichmentStatus::SUCCESS, file_id, std::move(detail)};
}
EnrichmentOutcome EnrichmentOutcome::skipped(std::int64_t file_id, std::string detail) {
  return {EnrichmentStatus::SKIPPED, file_id, std::move(detail)};
}
EnrichmentOutcome EnrichmentOutcome::failed(std::int64_t file_id, std::string detail) {
  return {EnrichmentStatus::FAILED, file_id, std::move(detail)};
}
EnrichmentOutcome EnrichmentOutcome::ineligible(std::int64_t file_id, std::string detail) {
  return {EnrichmentStatus::INELIGIBLE, file_id, std::move(detail)};
}
EnrichmentOutcome EnrichmentOutcome::missing_source(std::int64_t file_id, std::string detail) {
  return {EnrichmentStatus::MISSING_SOURCE, file_id, std::move(detail)};
}

std::string row_extension(const FileRow& row) {
  const auto it = row.find("extension");
  // A missing column and a NULL both give "", so callers need not tell them apart.
  if (it == row.end() || !it->is_string()) return "";
  return util::to_lower(it->get<std::string>());
}

}  // namespace lumatrove::enrichment

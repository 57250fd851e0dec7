// Short display labels of the signals that matched a result.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumatrove::search {

// The labels in display order: filename, document text, vision, location, nearby location,
// audio, archive contents, metadata.
extern const std::vector<std::string> kMatchContextOrder;

// Each label once, in display order, for the provider names (trimmed, lower-cased; empty and
// unknown ones ignored) and the snippet's source column. Pure.
std::vector<std::string> describe_match_sources(
    const std::vector<std::string>& matched_sources = {},
    const std::optional<std::string>& snippet_source = std::nullopt);

}  // namespace lumatrove::search

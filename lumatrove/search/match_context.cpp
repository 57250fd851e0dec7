// Display labels of the signals that matched a result.
#include "lumatrove/search/match_context.h"

#include <algorithm>
#include <map>
#include <set>

#include "lumatrove/util/text.h"

namespace lumatrove::search {

// Turns the provider names and the snippet column of a search result into short display labels.
// describe_match_sources looks the names up in two tables, collects the labels in a set, then
// walks this list to build the output. Order and uniqueness therefore come from that last walk,
// not from the input.
const std::vector<std::string> kMatchContextOrder = {
    "filename",        "document text", "vision",           "location",
    "nearby location", "audio",         "archive contents", "metadata"};

namespace {

const std::map<std::string, std::string, std::less<>> kProviderLabels = {
    {"filename", "filename"},
    {"ocr", "document text"},
    {"text", "document text"},
    {"vision", "vision"},
    {"gps", "location"},
    {"location", "location"},
    {"location_cluster", "nearby location"},
    {"audio", "audio"},
    {"archive", "archive contents"},
    {"metadata", "metadata"},
};

// Keyed by column, not by provider. A label added to either table must also stand in
// kMatchContextOrder, or the final walk leaves it out.
const std::map<std::string, std::string, std::less<>> kSnippetSourceLabels = {
    {"filename", "filename"},
    {"extracted_text", "document text"},
    {"insight_text", "vision"},
    {"gps_location", "location"},
    {"title", "metadata"},
    {"author", "metadata"},
    {"archive_member_list", "archive contents"},
};

}  // namespace

std::vector<std::string> describe_match_sources(const std::vector<std::string>& matched_sources,
                                                const std::optional<std::string>& snippet_source) {
  std::set<std::string, std::less<>> labels;
  for (const std::string& source : matched_sources) {
    const auto it = kProviderLabels.find(util::to_lower(util::trim(source)));
    if (it != kProviderLabels.end()) labels.insert(it->second);
  }
  if (snippet_source) {
    const auto it = kSnippetSourceLabels.find(util::to_lower(util::trim(*snippet_source)));
    if (it != kSnippetSourceLabels.end()) labels.insert(it->second);
  }
  std::vector<std::string> out;
  // Providers "text" and "ocr" with snippet column "title" give "document text" once, then
  // "metadata".
  for (const std::string& label : kMatchContextOrder) {
    if (labels.contains(label)) out.push_back(label);
  }
  return out;
}

}  // namespace lumatrove::search

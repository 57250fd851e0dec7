// The stored text of one file, per search category, that explanations match query tokens against.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/util/json_fwd.h"

namespace lumatrove::db {
class Connection;
}

namespace lumatrove::search {

// "filename", "text", "location", "audio", "archive".
extern const std::vector<std::string> kSourceCategories;
// "text_extracted", "text_title", "text_insight": the three parts of "text".
extern const std::vector<std::string> kTextSubfields;

// A file's source texts; every member is empty when unavailable. Plain value.
struct MatchSources {
  std::string filename;
  std::string text;      // extracted text, title and insight text joined by blanks, trimmed
  std::string location;  // the searchable location text
  std::string audio;     // track title, artist, album and genre joined by blanks, trimmed
  std::string archive;   // the member list, trimmed
  std::string text_extracted;
  std::string text_title;
  std::string text_insight;
  std::string mime_type;

  // The member named `key` (a category, a text part or "mime_type"); empty for any other key.
  const std::string& field(std::string_view key) const;
  // Every member by name, in the order above.
  Json to_json() const;
};

// The source texts of `file_id` (given as an integer or as digit text) from `files` and
// `file_metadata`. Never throws: an id that is not an integer, a missing row, a closed
// connection or a failing query leave the texts empty. Read only.
MatchSources fetch_match_sources(db::Connection& conn, const Json& file_id);

}  // namespace lumatrove::search

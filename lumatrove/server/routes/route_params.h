// Parameter reading shared by the archive routes: Python-style integers, literal forms and sorted
// choice lists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/server/frame.h"
#include "lumatrove/server/result_facts.h"

namespace lumatrove::server {

// A decimal integer with optional blanks around it and an optional sign; digits may be separated
// by single underscores. Nothing for anything else or a value beyond 64 bits.
std::optional<std::int64_t> parse_int_text(std::string_view text);

// The part of `path` between `prefix` and `suffix` (the caller's route matched both); the whole
// rest after `prefix` when the path does not end in `suffix`.
std::string path_between(const std::string& path, std::string_view prefix,
                         std::string_view suffix = {});

// "['a', 'b']": the values sorted, each in literal form.
std::string sorted_choices(std::vector<std::string> values);

// Checks a JSON list of file ids against the catalog before a store keeps them. Every entry that
// is a number, a boolean or a text spelling an integer must name a file of the catalog; 0,
// negatives, values beyond 64 bits and unknown ids throw HttpError 400 "File ids must name files
// in the catalog; these do not: ...". Other entries (other texts, null, lists) are left to the
// store, which skips them; a value that is not a list checks nothing.
void require_catalogued_file_ids(db::Connection& catalog, const Json& entries);

// The enrichment routes' refusal: {"ok": false, "error": message}.
Json ok_false_body(const std::string& message);
// Those routes' failures in the same form; `step_kinds` are the route's own kinds.
FailureRules ok_false_failures(std::vector<KindAnswer> step_kinds = {});

// The content-class rule used for file cards (classify_content).
const ContentClassifier& card_content_classifier();

// The fact `key` of a file's facts, or null when the file has none.
Json fact_or_null(const std::map<std::int64_t, Row>& facts, std::int64_t file_id, const char* key);

}  // namespace lumatrove::server

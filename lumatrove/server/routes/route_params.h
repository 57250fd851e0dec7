// Parameter reading shared by the archive routes: Python-style integers, literal forms, sorted
// choice lists, and the catalog connection these routes open per request.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/server/result_facts.h"

namespace lumatrove::server {

// A decimal integer with optional blanks around it and an optional sign; digits may be separated
// by single underscores. Nothing for anything else or a value beyond 64 bits.
std::optional<std::int64_t> parse_int_text(std::string_view text);

// "['a', 'b']": the values sorted, each in literal form.
std::string sorted_choices(std::vector<std::string> values);

// The catalog at `path`, opened with the standard settings and the schema applied.
db::Connection open_catalog(const std::string& path);

// The catalog for one request's aggregate reads, read through SQLite's own page cache: the
// connection lives for one request, and mapping the file afresh for each costs more in page
// faults and unmapping than the reads it saves.
db::Connection open_for_reading(const std::string& path);

// The content-class rule used for file cards (classify_content).
const ContentClassifier& card_content_classifier();

// The fact `key` of a file's facts, or null when the file has none.
Json fact_or_null(const std::map<std::int64_t, Row>& facts, std::int64_t file_id, const char* key);

}  // namespace lumatrove::server

// File metadata records in tests: written as JSON text, printed as JSON when an expectation fails.
#pragma once

#include <ostream>
#include <string_view>

#include <gtest/gtest.h>

#include "lumatrove/models/records.h"

namespace lumatrove::models {

inline void PrintTo(const FileMetadata& metadata, std::ostream* os) {
  *os << metadata.to_json().dump();
}

}  // namespace lumatrove::models

namespace lumatrove::testing {

// The record of `json`, a mapping of column names; a key that is no column, or a null, fails the
// test rather than vanishing from the expectation.
inline models::FileMetadata metadata_of(std::string_view json) {
  const Json columns = Json::parse(json);
  models::FileMetadata m = models::FileMetadata::from_json(columns);
  EXPECT_EQ(m.to_json().size(), columns.size()) << "not every key is a column: " << json;
  return m;
}

}  // namespace lumatrove::testing

// The version of this program's extraction: raised whenever an extractor changes what it can read,
// so files whose extraction failed under an older version are tried again.
#pragma once

namespace lumatrove::extractors {

inline constexpr const char* kExtractorsVersion = "1";

}  // namespace lumatrove::extractors

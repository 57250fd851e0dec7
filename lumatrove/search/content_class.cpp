// The content class: an informational label of what a file is, from its MIME type, name and a
#include "lumatrove/search/content_class.h"

#include "lumatrove/errors.h"

namespace lumatrove::search {

std::optional<std::string> classify_content(const std::optional<std::string>& mime_type,
                                            std::string_view filename, const Json& meta) {
  throw RuntimeError("not built");
}

std::optional<std::string> display_label(std::string_view content_class) {
  throw RuntimeError("not built");
}
}  // namespace lumatrove::search

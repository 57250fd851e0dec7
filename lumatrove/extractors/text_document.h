// Extractor of plain-text, Markdown, HTML, XML, JSON, source-code, tabular and configuration files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumatrove/extractors/base.h"
#include "lumatrove/util/fs.h"

namespace lumatrove::extractors {

// Reads a bounded UTF-8 prefix of the file, strips HTML markup, takes a Markdown heading or a
// short first line as title, and counts words. Stateless.
class TextDocumentExtractor : public BaseExtractor {
 public:
  // Extracted with "extracted_text", "word_count", "title", "insight_text"/"insight_source" as
  // found; failed ("OSError") when the file cannot be opened or read. Never throws.
  models::ExtractResult extract(const models::HashedRecord& rec,
                                const models::ScanConfig* config) const override;
};

// The file's first `cap` characters as text: at most cap + 1 bytes read, a UTF-8 byte-order mark
// dropped, undecodable bytes as U+FFFD, CR LF and lone CR turned into LF. Opens without blocking.
// Throws std::system_error (carrying errno; EINVAL for a named pipe, device or folder) when the
// path is not a regular file that can be opened and read.
std::string read_text_prefix(const std::string& path, std::int64_t cap);
// The same from an open descriptor, read from its current offset. Throws std::system_error.
std::string read_text_prefix(const util::FileDescriptor& fd, std::int64_t cap);

// The visible text of an HTML document: text outside script and style elements joined by single
// spaces, white space collapsed, trimmed.
std::string html_visible_text(std::string_view html);

// The first Markdown heading line's text (one to six "#" then white space), trimmed; or nothing.
std::optional<std::string> markdown_title(std::string_view text);

// A first line of at most 80 characters followed by a blank second line, trailing white space
// removed; or nothing.
std::optional<std::string> first_line_title(std::string_view text);

}  // namespace lumatrove::extractors

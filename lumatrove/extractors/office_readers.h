// The Word, Excel and PowerPoint readers and the core-properties reader of OOXML packages.
#pragma once

#include <optional>
#include <string>

#include "lumatrove/extractors/office_document.h"
#include "lumatrove/extractors/office_package.h"

namespace lumatrove::extractors::office {

struct CoreProperties {
  std::optional<std::string> title;
  std::optional<std::string> author;
};

// Title and author from "docProps/core.xml", each trimmed and cut to 500 characters. A failure
// keeps what was read before it (and is logged). Never throws.
CoreProperties read_core_properties(const Package& package);

// Each reader adds its document's text to `budget`, stopping at the budget's first refusal; a
// content part cut at the read cap spends the budget. Throws InvalidPackage ("no
// word/document.xml part", "no worksheet parts", "no slide parts", or a part's failure), and what
// Package::stream() throws.
void read_word(const Package& package, TextBudget& budget);
void read_excel(const Package& package, TextBudget& budget);
void read_powerpoint(const Package& package, TextBudget& budget);

}  // namespace lumatrove::extractors::office

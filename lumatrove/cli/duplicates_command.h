// `lumatrove duplicates`: groups of files with identical content, most wasted space first.
#pragma once

#include <iosfwd>
#include <string>

#include "lumatrove/cli/command.h"
#include "lumatrove/db/duplicate_queries.h"

namespace lumatrove::cli {

// One group's lines without a final line break: "  Group #id — n files, total total, wasted
// wasted" (the total being the live members' size), or for an unconfirmed group "unconfirmed (...)"
// in place of the wasted space, and, when the group has a BLAKE3 hash, "    blake3: " with the
// hash cut to 16 characters and "…".
std::string format_duplicate_group(const db::DuplicateGroupSummary& group);

// Lists up to `--limit` groups (0 means 50, a negative value 1) in `--sort` order, only those
// with a live member on `--repository` when given. Opens (and so may create) the catalog. Exit
// 0, also when there is no group. A catalog that cannot be opened or read throws, for the
// program's boundary to report.
int cmd_duplicates(const ParsedArgs& options, std::ostream& out, std::ostream& err);

Command duplicates_command();

}  // namespace lumatrove::cli

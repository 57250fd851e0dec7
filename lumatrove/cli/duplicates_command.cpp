// `lumatrove duplicates`: one page of live duplicate groups with the space each wastes.
#include "lumatrove/cli/duplicates_command.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <ostream>
#include <vector>

#include "lumatrove/cli/common.h"
#include "lumatrove/db/duplicate_queries.h"
#include "lumatrove/db/schema.h"

namespace lumatrove::cli {

namespace {

constexpr std::string_view kCommand = "duplicates";
// Serves as the parser's default and as the meaning of an explicit 0, so both show up to 50
// groups.
constexpr std::int64_t kDefaultLimit = 50;
constexpr std::size_t kHashShown = 16;

}  // namespace

std::string format_duplicate_group(const db::DuplicateGroupSummary& group) {
  // The total is what the live members hold, so the space freed by keeping one copy never
  // exceeds it.
  std::string text = "  Group #" + std::to_string(group.group_id) + " \u2014 " +
                     std::to_string(group.live_member_count) + " files, " +
                     format_bytes(group.live_size_bytes) + " total, ";
  // An unconfirmed group gets no wasted figure, because its copies have not been compared in full
  // and deleting one could lose data.
  text += !group.confirmed ? std::string(
                                 "unconfirmed (same size and first 64 MiB; whole contents not "
                                 "compared yet) \u2014 scan again to confirm; keep every copy "
                                 "until then")
                           : format_bytes(group.wasted_bytes) + " wasted";
  if (!group.blake3.empty()) {
    std::string shown = group.blake3;
    // The cut counts bytes and comes before the escaping, so it cannot split an escape. A
    // 64-character hash shows 16 characters and the ellipsis; one of 16 or fewer stays whole.
    if (shown.size() > kHashShown) shown = shown.substr(0, kHashShown) + "\u2026";
    text += "\n    blake3: " + terminal_text(shown);
  }
  return text;
}

int cmd_duplicates(const ParsedArgs& options, std::ostream& out, std::ostream& /*err*/) {
  const std::string db_path = resolve_db_path(options.text("db"));
  const std::int64_t asked = options.integer("limit").value_or(kDefaultLimit);
  db::DuplicateListOptions list;
  // The order of the tests matters: 0 becomes 50 before the lower bound would turn it into 1. So
  // -3 gives 1 and 200 stays 200.
  list.limit = asked == 0 ? kDefaultLimit : std::max<std::int64_t>(asked, 1);
  list.sort = options.text("sort").value_or(db::kDuplicateGroupDefaultSort);
  // Repository 0 names no drive, so it filters nothing.
  const auto repository = options.integer("repository");
  if (repository && *repository != 0) list.repository_id = repository;

  db::Connection conn = db::open_db(db_path);
  // The schema is applied before the queries, so they also work on a catalog that was just created
  // or is of an older version.
  db::apply_schema(conn);
  const std::vector<db::DuplicateGroupSummary> groups = db::list_duplicate_groups(conn, list);
  // Counts with the same repository filter as the page but without the limit, which is what lets
  // the heading tell how much is left out.
  const std::int64_t total = db::count_duplicate_groups(conn, list.repository_id);
  if (groups.empty()) {
    out << "No duplicate groups found.\n";
    return 0;
  }
  out << "Duplicate groups";
  // For `--repository 0` the filter was left unset above, so the heading names no repository.
  if (list.repository_id) out << " (repository " << *list.repository_id << ")";
  out << ": " << total << " total";
  // With 120 groups and a limit of 50 the heading reads "120 total, showing first 50"; with 30
  // groups the note is left out.
  if (static_cast<std::int64_t>(groups.size()) < total) {
    out << ", showing first " << groups.size();
  }
  out << "\nSorted by: " << list.sort << "\n\n";
  for (const auto& group : groups) out << format_duplicate_group(group) << '\n';
  return 0;
}

Command duplicates_command() {
  const auto setup = [](Parser& p) {
    p.add_option("--db").metavar("DB_PATH").help("Catalog database file.");
    // The accepted values come from the query layer's own key list, so a key added there is
    // accepted here without a change.
    std::vector<std::string> sorts(db::kDuplicateGroupSortKeys.begin(),
                                   db::kDuplicateGroupSortKeys.end());
    p.add_option("--sort")
        .metavar("FIELD")
        .choices(sorts)
        .default_value(std::string(db::kDuplicateGroupDefaultSort))
        .help("Order of the groups (default: wasted_space).");
    p.add_option("--repository")
        .metavar("ID")
        .type(ValueType::kInteger)
        .help("Only groups with a file on this repository.");
    p.add_option("--limit")
        .metavar("N")
        .type(ValueType::kInteger)
        .default_value(kDefaultLimit)
        .help("Most groups shown (default: 50).");
  };
  return {std::string(kCommand), "List duplicate file groups found across the catalog.", setup,
          [](const ParsedArgs& options, std::ostream& out, std::ostream& err) {
            return cmd_duplicates(options, out, err);
          }};
}

}  // namespace lumatrove::cli

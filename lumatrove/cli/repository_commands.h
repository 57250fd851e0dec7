// `repositories`, `repositories status`, `repository ID` and `repository-set ID`: the catalog's
// table of repositories, their presence, one repository's detail view and editing its fields.
#pragma once

#include <functional>
#include <iosfwd>

#include "lumatrove/cli/command.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::cli {

// Runs a live presence sweep over the catalog's repositories; throws on failure.
using PresenceSweep = std::function<void(db::Connection&)>;

// The real sweep: PresenceDetector(conn).run().
void run_presence_sweep(db::Connection& conn);

// One entry of the catalog table, without a final line break: "  [id]  label  type  files files
// size  Last scan: time", and "  Location: ..." on a second line when the repository has one.
std::string format_repository_row(const Row& repo);

// The detail view of a repository row with its statistics (`stats` may be null), every line
// indented by two blanks, without a final line break.
std::string format_repository_detail(const Row& repo, const Row& stats);

// "Repository updated:" and the repository's id, label, type and set descriptive fields.
void print_repository_set_confirmation(const Row& repo, std::ostream& out);

// `repositories`: the table in `--sort` order. Exit 0, also for a missing catalog (after the
// hint) and an empty one. A failing listing throws, for the program's boundary to report.
int cmd_repositories(const ParsedArgs& options, std::ostream& out, std::ostream& err);

// `repositories status`: each repository's presence, after a live sweep with `--detect` (a failed
// sweep is reported and the stored state listed). Exit 0. A failing listing throws, for the
// program's boundary to report.
int cmd_repositories_status(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                            const PresenceSweep& sweep = run_presence_sweep);

// `repository ID`: the detail view. Exit 0, also for a missing catalog; 1 for an unknown id.
int cmd_repository(const ParsedArgs& options, std::ostream& out, std::ostream& err);

// `repository-set ID`: sets the given type and descriptive fields ("" clears one) and prints the
// confirmation. Exit 0; 1 for a missing catalog, an unknown id or no field given. A refused
// value (ValueError) or a vanished repository (LookupError) throws, for the program's boundary to
// report.
int cmd_repository_set(const ParsedArgs& options, std::ostream& out, std::ostream& err);

// The registry entries. `repositories` runs cmd_repositories_status when its optional word is
// "status", with `sweep` for `--detect`.
Command repositories_command(PresenceSweep sweep = run_presence_sweep);
Command repository_command();
Command repository_set_command();

}  // namespace lumatrove::cli

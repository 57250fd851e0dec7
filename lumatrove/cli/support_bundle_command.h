// `lumatrove support-bundle`: writes the privacy-conscious diagnostics ZIP.
#pragma once

#include <functional>
#include <iosfwd>

#include "lumatrove/cli/command.h"
#include "lumatrove/admin/support_bundle.h"

namespace lumatrove::cli {

// How the command makes the bundle; tests replace it to inject faults.
using BundleWriter =
    std::function<support_bundle::BundleResult(const support_bundle::BundleOptions&)>;

// Writes the bundle for `--db`/`--data-dir` with the recorded host, port, vision and redaction
// choices and prints where it went. Exit 0 when a bundle was written (members that could not be
// collected only add a note), 1 when none was.
int cmd_support_bundle(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                       const BundleWriter& write = {});

Command support_bundle_command();

}  // namespace lumatrove::cli

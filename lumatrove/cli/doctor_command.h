// `lumatrove doctor`: the preflight checks as a text report or the JSON document.
#pragma once

#include <iosfwd>

#include "lumatrove/cli/command.h"
#include "lumatrove/admin/doctor.h"

namespace lumatrove::cli {

// Runs the checks on the data directory and catalog of `--db` and `--data-dir` (the doctor's own
// defaults never apply), `--host`, `--port` and `--enable-vision`; prints the text report, or
// with `--json` the document indented by two blanks with sorted keys, and a line break on `out`.
// Exit 1 when a check failed, else 0 (warnings never fail). `probes` replaces the doctor's outside
// facts (tests); its paths and vision flag are overwritten by the options.
int cmd_doctor(const ParsedArgs& options, std::ostream& out, std::ostream& err,
               const doctor::DoctorOptions& probes = {});

Command doctor_command(doctor::DoctorOptions probes = {});

}  // namespace lumatrove::cli

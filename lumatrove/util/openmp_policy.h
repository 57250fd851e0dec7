// The OpenMP runtime is loaded at start (the image library pulls it in) and reads its wait policy
// once, as it starts: unless OMP_WAIT_POLICY says otherwise, its idle threads spin between the
// model's parallel steps and starve everything else on a busy machine.
#pragma once

#include <string>
#include <vector>

namespace lumatrove::util {

// Whether a command line (the words after the program name) may make a CLIP model: the server,
// the launcher, enrichment, a scan with vision, a unified search.
bool may_run_vision_model(const std::vector<std::string>& args);

// Runs this program again, same arguments, with OMP_WAIT_POLICY=PASSIVE when the variable is
// unset and the OpenMP runtime is already loaded. Returns when there was nothing to do or the new
// run could not start (the program then goes on as it is). Call first thing in main.
void rerun_with_passive_openmp(char** argv);

}  // namespace lumatrove::util

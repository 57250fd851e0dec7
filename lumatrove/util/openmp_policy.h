// The OpenMP runtime comes with the modules that use it (the image library's, the tensor
// runtime's) and reads its wait policy once, as it loads: unless OMP_WAIT_POLICY says otherwise,
// its idle threads spin between parallel steps and starve everything else on a busy machine.
#pragma once

namespace lumatrove::util {

// Sets OMP_WAIT_POLICY=PASSIVE in this process's environment unless it is set. The module loaders
// call it before their first load; it has no effect on a runtime that is already loaded. Not
// thread-safe against other changes of the environment.
void prepare_openmp_environment();

}  // namespace lumatrove::util

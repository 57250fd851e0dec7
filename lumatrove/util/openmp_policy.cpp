/*
 * Presets OpenMP's wait policy; setenv's final zero keeps an existing value.
 */
#include "lumatrove/util/openmp_policy.h"

#include <cstdlib>

namespace lumatrove::util {

void prepare_openmp_environment() {
  ::setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
}

}  // namespace lumatrove::util

#include "lumatrove/util/openmp_policy.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace lumatrove::util {

namespace {

bool has_word(const std::vector<std::string>& args, const char* word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

}  // namespace

bool may_run_vision_model(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& command = args.front();
  if (command == "serve" || command == "launch" || command == "enrich") return true;
  if (command == "scan") return has_word(args, "--enable-vision");
  if (command == "search") return has_word(args, "--unified");
  return false;
}

void rerun_with_passive_openmp(char** argv) {
#ifdef __linux__
  if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;
  // Nothing to gain when no OpenMP runtime has started: the model module sets the variable itself
  // before it loads one.
  void* gomp = ::dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (gomp == nullptr) return;
  ::dlclose(gomp);
  if (::setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // The new run could not start: go on here, with the policy the runtime already read.
#else
  (void)argv;
#endif
}

}  // namespace lumatrove::util

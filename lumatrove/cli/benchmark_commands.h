// `lumatrove benchmark` (the fixed query corpus) and `lumatrove benchmark-suite` (run, capture,
// preview-impact, compare-modes, trend over suite files and the benchmark history).
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>

#include "lumatrove/cli/command.h"

namespace lumatrove::vision {
class VisionProvider;
}

namespace lumatrove::cli {

struct BenchmarkHooks {
  // Builds the vision model for a suite that holds a "vision" case; throws when it cannot load.
  std::function<std::shared_ptr<vision::VisionProvider>()> load_vision;
};

// Each returns the exit code (0, or 1 as the commands' rules say); runs on the calling thread.
int cmd_benchmark(const ParsedArgs& options, std::ostream& out, std::ostream& err);
int cmd_benchmark_suite(const ParsedArgs& options, std::ostream& out, std::ostream& err);
int cmd_benchmark_suite_run(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                            const BenchmarkHooks& hooks = {});
int cmd_benchmark_suite_capture(const ParsedArgs& options, std::ostream& out, std::ostream& err);
int cmd_benchmark_suite_preview_impact(const ParsedArgs& options, std::ostream& out,
                                       std::ostream& err, const BenchmarkHooks& hooks = {});
int cmd_benchmark_suite_compare_modes(const ParsedArgs& options, std::ostream& out,
                                      std::ostream& err, const BenchmarkHooks& hooks = {});
int cmd_benchmark_suite_trend(const ParsedArgs& options, std::ostream& out, std::ostream& err);

Command benchmark_command();
Command benchmark_suite_command();

}  // namespace lumatrove::cli

// A worker program with one extra extractor, "by_name", whose behaviour the file's name picks:
// "hang-once*" never answers the first time it sees the file and answers every later time (what it
// has seen is kept as files in the folder LUMATROVE_FAKE_WORKER_MARKS names),
// "hang*" never answers (first telling a named pipe at the file's path, if there is one), "crash*"
// dies of a real SIGSEGV, "bomb*" allocates without bound, "pid*" answers the worker's process id
// as its title, anything else its file name. Every other name is looked up in the registry.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "lumatrove/util/errors.h"
#include "lumatrove/pipeline/extract_worker/protocol.h"

namespace {

using lumatrove::Row;
namespace extractors = lumatrove::extractors;
namespace models = lumatrove::models;

class ByNameExtractor : public extractors::BaseExtractor {
 public:
  models::ExtractResult extract(const models::HashedRecord& rec,
                                const models::ScanConfig* /*config*/) const override {
    const std::string& name = rec.filename;
    if (name.starts_with("hang-once")) {
      const char* marks = std::getenv("LUMATROVE_FAKE_WORKER_MARKS");
      const std::string mark = std::string(marks ? marks : "/nonexistent") + "/" + name;
      struct stat st {};
      if (::stat(mark.c_str(), &st) != 0) {
        const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd >= 0) ::close(fd);
        while (true) ::pause();
      }
    } else if (name.starts_with("hang")) {
      // A named pipe at the path hears that the hang has begun (its reader waits for the open).
      struct stat st {};
      if (::stat(rec.path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        const int fd = ::open(rec.path.c_str(), O_WRONLY);
        if (fd >= 0) {
          [[maybe_unused]] const ssize_t n = ::write(fd, "h", 1);
          ::close(fd);
        }
      }
      while (true) ::pause();
    }
    if (name.starts_with("crash")) {
      ::signal(SIGSEGV, SIG_DFL);
      ::raise(SIGSEGV);
    }
    if (name.starts_with("bomb")) {
      rlimit limit{};
      ::getrlimit(RLIMIT_DATA, &limit);
      // Without a bound this would take the machine's memory, not the worker's.
      if (limit.rlim_cur == RLIM_INFINITY) throw lumatrove::RuntimeError("no memory limit set");
      std::vector<std::vector<char>> hoard;
      // Value-initialised, so every page is touched.
      while (true) hoard.emplace_back(16 * 1024 * 1024);
    }
    models::FileMetadata metadata;
    metadata.title = name.starts_with("pid") ? std::to_string(::getpid()) : name;
    return extractors::extracted_result(rec, std::move(metadata));
  }
};

std::unique_ptr<extractors::BaseExtractor> lookup(std::string_view name) {
  if (name == "by_name") return std::make_unique<ByNameExtractor>();
  return lumatrove::pipeline::extract_worker::registry_extractor(name);
}

}  // namespace

int main(int argc, char** argv) {
  return lumatrove::pipeline::extract_worker::worker_main(argc, argv, lookup);
}

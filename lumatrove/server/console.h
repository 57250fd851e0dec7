// The lines the server prints for the person who started it.
#pragma once

#include <mutex>
#include <ostream>
#include <string>

namespace lumatrove::server {

// Lines the server prints for the person who started it. Thread-safe; after close() lines are
// dropped, so a worker that outlives the run never writes to a stream that is gone.
class Console {
 public:
  explicit Console(std::ostream& out) : out_(&out) {}
  void line(const std::string& text);
  void close();

 private:
  std::mutex mu_;
  std::ostream* out_;
};

}  // namespace lumatrove::server

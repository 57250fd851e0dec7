// Captures the application log in a temporary folder for the life of the object.
#pragma once

#include <string>

#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/fs.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::testing {

class LogCapture {
 public:
  LogCapture() {
    logging::reset_logging();
    path_ = logging::configure_logging(dir_ / "data", dir_ / "logs", logging::kDefaultMaxBytes,
                                       logging::kDefaultBackups, logging::Level::DEBUG)
                .value_or(std::filesystem::path());
  }
  ~LogCapture() { logging::reset_logging(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far (lines are written through, unbuffered).
  std::string text() const { return util::read_file(path_).value_or(""); }

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace lumatrove::testing

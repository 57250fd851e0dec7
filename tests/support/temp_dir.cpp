/*
 * Gives a test a private folder, removed with its contents on destruction, and an environment
 * variable changed for one scope and put back afterwards.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace lumatrove::testing {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "t-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so `templ` then holds the real folder name.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative,
                                     const std::string& content) const {
  const auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p;
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name.c_str())) {
    // Kept apart from `old_`, so a variable that was set but empty is restored as empty, not
    // removed.
    had_ = true;
    old_ = old;
  }
  if (value) {
    setenv(name.c_str(), value, 1);
  } else {
    unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace lumatrove::testing

// The exception tree: generic kinds and the application's declared errors, each with a stable kind
// name.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace lumatrove {

// Root of every exception the system raises on purpose. kind() is a stable name for logs and tests.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  virtual const char* kind() const noexcept { return "Error"; }
};

// Bad input: a malformed value, a name outside its set.
class ValueError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ValueError"; }
};

// A repository, drive or other keyed thing that does not exist.
class LookupError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "LookupError"; }
};

// "Already running" and other states that forbid the operation.
class RuntimeError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "RuntimeError"; }
};

// A file that cannot be opened or read by the operating system.
class OsError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "OSError"; }
};

class FileNotFoundError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "FileNotFoundError"; }
};

class NotADirectoryError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "NotADirectoryError"; }
};

// Base of the application's declared errors.
class LumatroveError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "LumatroveError"; }
};

class FileReadError : public LumatroveError {
 public:
  FileReadError(std::string path, std::string reason);
  const char* kind() const noexcept override { return "FileReadError"; }
  std::string path;
  std::string reason;
};

class ExtractionError : public LumatroveError {
 public:
  ExtractionError(std::string path, std::string handler, std::string reason);
  const char* kind() const noexcept override { return "ExtractionError"; }
  std::string path;
  std::string handler;
  std::string reason;
};

class ExtractionTimeout : public LumatroveError {
 public:
  ExtractionTimeout(std::string path, std::int64_t timeout_secs);
  const char* kind() const noexcept override { return "ExtractionTimeout"; }
  std::string path;
  std::int64_t timeout_secs;
};

class DriveDisconnectedError : public LumatroveError {
 public:
  explicit DriveDisconnectedError(std::string mount_path);
  const char* kind() const noexcept override { return "DriveDisconnectedError"; }
  std::string mount_path;
};

// An unrecoverable catalog write failure.
class DatabaseError : public LumatroveError {
 public:
  using LumatroveError::LumatroveError;
  const char* kind() const noexcept override { return "DatabaseError"; }
};

class ScanAlreadyRunningError : public LumatroveError {
 public:
  using LumatroveError::LumatroveError;
  const char* kind() const noexcept override { return "ScanAlreadyRunningError"; }
};

// A broken invariant, not an I/O error: something tried to write inside a scanned folder.
class SourceWriteAttemptError : public LumatroveError {
 public:
  explicit SourceWriteAttemptError(const std::string& path);
  const char* kind() const noexcept override { return "SourceWriteAttemptError"; }
};

// The kind name under which a failure is stored and reported.
inline constexpr const char* kOsErrorKind = "OSError";

// What a raised failure is, in the catalog's and the logs' terms.
struct FailureInfo {
  std::string kind;     // an Error's kind(); kOsErrorKind for system and file-system errors;
                        // "MemoryError" for exhausted memory; "InternalError" for anything else
  std::string message;  // what() ("unknown failure" for a non-standard exception)
  bool io = false;      // an input/output failure: FileReadError, FileNotFoundError, system errors
};

// Describes `failure`. Never throws.
FailureInfo describe_failure(const std::exception& failure) noexcept;
FailureInfo describe_failure(const std::exception_ptr& failure) noexcept;

// The kind name alone (see FailureInfo::kind). Never throws.
std::string error_kind_name(const std::exception& failure) noexcept;

}  // namespace lumatrove

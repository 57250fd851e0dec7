// The one form of a scan root that the catalog keys drives by.
#pragma once

#include <string>

namespace lumatrove::pipeline {

// The absolute, real path of `path` (symbolic links and "." / ".." resolved, no trailing
// separator), so that every spelling of one folder names one drive. Throws FileNotFoundError
// "path does not exist: <path>" when nothing is there, NotADirectoryError "path is not a
// directory: <path>" for anything but a folder, and std::filesystem::filesystem_error when it
// cannot be resolved. Every front end resolves its root here before the drive row is looked up or
// created.
std::string resolve_scan_root(const std::string& path);

}  // namespace lumatrove::pipeline

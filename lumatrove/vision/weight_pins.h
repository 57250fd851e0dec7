// Known SHA-256 digests of weight files by file name: a file whose name is pinned loads only when
// its content matches. Torch-free.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace lumatrove::vision {

namespace fs = std::filesystem;

// File name -> lower-case hexadecimal SHA-256.
using WeightPins = std::map<std::string, std::string>;

// The pins this build trusts, the one list of them.
const WeightPins& pinned_weight_digests();

// Lower-case hexadecimal SHA-256 of the file's content. Throws OsError.
std::string file_sha256_hex(const fs::path& path);

// Throws RuntimeError when the file's name is pinned and its digest differs; OsError when a
// pinned file cannot be read. Unpinned names pass unread.
void verify_pinned_digest(const fs::path& path, const WeightPins& pins = pinned_weight_digests());

}  // namespace lumatrove::vision

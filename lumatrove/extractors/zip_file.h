// ZIP archives opened through an already checked file descriptor.
#pragma once

#include <zip.h>

#include <memory>

#include "lumatrove/util/fs.h"

namespace lumatrove::extractors {

struct ZipDiscard {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

// The archive read through a duplicate of `fd` (which stays open and owned by the caller), or
// null with libzip's error code in `error_code`. The path is never opened again, so nothing put
// in its place after the check reaches libzip. Never throws.
ZipArchive open_zip(const util::FileDescriptor& fd, int& error_code) noexcept;

}  // namespace lumatrove::extractors

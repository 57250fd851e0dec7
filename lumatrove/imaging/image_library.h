// The in-process image library (libvips): one-time start-up, its shared error text, and opening
// scanned files through a checked descriptor. In the imaging module (and the modules above it); the
// program reaches ensure_image_library() through imaging/imaging_libraries.h.
#pragma once

#include <filesystem>
#include <string>

#include <vips/vips8>

#include "lumatrove/util/fs.h"

namespace lumatrove::imaging {

// Starts libvips once per process: one worker thread per pipeline (callers work one file per
// thread), no operation cache (each file is read once, and a cached load could outlive a changed
// file), and decoder warnings sent to the debug log instead of standard error. True when the
// library is usable. Thread-safe; later calls only return the answer.
bool ensure_image_library();

// Forgets any error text left by an earlier call (libvips keeps one process-wide buffer, and
// some loaders leave text behind even on success). Call before an operation whose error you read.
void clear_image_error();

// The library's pending error text as one trimmed line, then clears it; empty when none.
std::string take_image_error();

// Opens the image on `file` lazily (header only until pixels are asked for) with the loader its
// content names, passing `options` (consumed) to it. The library reads from its own duplicate of
// the descriptor, starting at offset 0, so the file is never reopened by name. Only one image
// opened this way should be read at a time per descriptor (duplicates share the file offset).
// Throws vips::VError.
vips::VImage open_image(const util::FileDescriptor& file, vips::VOption* options = nullptr);

// As above after util::open_regular_file(path): a named pipe or device never reaches a loader, and
// a trailing "[...]" in the name is never read as load options. Throws std::system_error when the
// file cannot be opened as a regular file, vips::VError when it does not load.
vips::VImage open_image(const std::filesystem::path& path, vips::VOption* options = nullptr);

// As open_image, with the one named loader ("jpegload_source", "pngload_source", ...) instead of
// the one the content names: content of any other kind fails to load and never reaches another
// decoder. Throws vips::VError (also for an unknown loader name).
vips::VImage open_image_with(const util::FileDescriptor& file, const std::string& loader,
                             vips::VOption* options = nullptr);
// As above after util::open_regular_file(path) (see open_image).
vips::VImage open_image_with(const std::filesystem::path& path, const std::string& loader,
                             vips::VOption* options = nullptr);

// True when some loader recognises the content on `file` (read from offset 0). Never throws.
bool has_image_loader(const util::FileDescriptor& file);

// `image` as three 8-bit sRGB bands: other colour spaces converted, alpha and extra bands
// dropped, grey repeated into three bands. Throws vips::VError.
vips::VImage to_rgb8(vips::VImage image);

// The upper-case format name of a loader ("jpegload_source" gives "JPEG"); empty for no loader.
std::string format_name_of_loader(const std::string& loader);

}  // namespace lumatrove::imaging

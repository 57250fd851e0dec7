// The in-process image library (libvips): one-time start-up and its shared error text.
#pragma once

#include <filesystem>
#include <string>

#include <vips/vips8>

namespace lumatrove::preview {

// Starts libvips once per process: one worker thread per pipeline (callers work one file per
// thread), no operation cache (each file is read once, and a cached load could outlive a changed
// file). True when the library is usable. Thread-safe; later calls only return the answer.
bool ensure_image_library();

// Forgets any error text left by an earlier call (libvips keeps one process-wide buffer, and
// some loaders leave text behind even on success). Call before an operation whose error you read.
void clear_image_error();

// The library's pending error text as one trimmed line, then clears it; empty when none.
std::string take_image_error();

// Opens `path` lazily (header only until pixels are asked for) with the loader its content names,
// passing `options` (consumed) to it. The path is taken literally: libvips would read a trailing
// "[...]" of a file name as load options. Throws vips::VError.
vips::VImage open_image(const std::filesystem::path& path, vips::VOption* options = nullptr);

// True when some loader recognises the file's content. Never throws.
bool has_image_loader(const std::filesystem::path& path);

// The upper-case format name of a loader ("jpegload_source" gives "JPEG"); empty for no loader.
std::string format_name_of_loader(const std::string& loader);

}  // namespace lumatrove::preview

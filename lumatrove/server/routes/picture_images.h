// The picture answers that decode and encode with libvips (large previews, volume icons), in the
// server's module (lumatrove-server.so); the routes call them through server/module.h.
#pragma once

#include <filesystem>
#include <string>

#include "lumatrove/server/http.h"

namespace lumatrove::server {

// The large preview of the picture at `path` fitted in `edge` x `edge`, as a JPEG answer, decoded
// by the named loader alone (trusted_image_loader). Throws HttpError 404 with the reason when it
// does not decode, 500 when the image library cannot start.
Response large_image(const std::filesystem::path& path, const std::string& loader, int edge);

// The first page of the PDF at `path`, rendered in a child process under the time-out and fitted
// in `edge` x `edge`, as a JPEG answer; 404 with the reason when it cannot be rendered (thrown as
// HttpError when the rendered page does not encode).
Response large_pdf_page(const std::filesystem::path& path, int edge);

// `picture` (any format the image library reads) as RGBA PNG bytes, shrunk to fit `edge` x `edge`
// when larger. Throws ValueError when it does not decode.
std::string fitted_rgba_png(const std::string& picture, int edge);

}  // namespace lumatrove::server

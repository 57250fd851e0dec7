// The picture answers that decode and encode with libvips (large previews, volume icons), in the
// server's module (lumatrove-server.so); its entry registers them in picture_images_slot(),
// through which the routes reach them.
#pragma once

#include <filesystem>
#include <string>

#include "lumatrove/server/http.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::server {

// What the server's module brings. Thread-safe.
class PictureImages {
 public:
  virtual ~PictureImages() = default;
  // The large preview of the picture at `path` fitted in `edge` x `edge`, as a JPEG answer,
  // decoded by the named loader alone (trusted_image_loader). Throws HttpError 404 with the
  // reason when it does not decode, 500 when the image library cannot start.
  virtual Response large_image(const std::filesystem::path& path, const std::string& loader,
                               int edge) const = 0;
  // The first page of the PDF at `path`, rendered in a child process under the time-out and
  // fitted in `edge` x `edge`, as a JPEG answer; 404 with the reason when it cannot be rendered
  // (thrown as HttpError when the rendered page does not encode).
  virtual Response large_pdf_page(const std::filesystem::path& path, int edge) const = 0;
  // `picture` (any format the image library reads) as RGBA PNG bytes, shrunk to fit `edge` x
  // `edge` when larger. Throws ValueError when it does not decode.
  virtual std::string fitted_rgba_png(const std::string& picture, int edge) const = 0;
};

// The answers over libvips; defined in the module alone.
const PictureImages& vips_picture_images();

// The program's slot, where the module's entry registers vips_picture_images(); get() loads the
// module on first use and throws util::ModuleMissing without it (the Router's ImportError).
util::ModuleSlot<PictureImages>& picture_images_slot();

}  // namespace lumatrove::server

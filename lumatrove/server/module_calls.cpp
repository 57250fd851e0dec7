// The picture answers, forwarded to the module; the module's own file defines the same functions,
// so a program that links that file never uses these. A missing module is the Router's
// ImportError answer.
#include "lumatrove/server/module.h"
#include "lumatrove/server/routes/picture_images.h"

namespace lumatrove::server {

Response large_image(const std::filesystem::path& path, const std::string& loader, int edge) {
  return server_module().large_image(path, loader, edge);
}

Response large_pdf_page(const std::filesystem::path& path, int edge) {
  return server_module().large_pdf_page(path, edge);
}

std::string fitted_rgba_png(const std::string& picture, int edge) {
  return server_module().fitted_rgba_png(picture, edge);
}

}  // namespace lumatrove::server

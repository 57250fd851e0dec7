// PDF first pages rendered in long-lived processes of the worker program, so that a page that
// keeps poppler busy for minutes ends when its time is up: the process rendering it is killed
// and reaped, never left running, and replaced by a new one at the next render. The other
// processes stay and render page after page.
#pragma once

#include <cstddef>

#include "lumatrove/preview/pdf_page_engine.h"

namespace lumatrove::preview {

// The worker program's first argument for a render process: OPTION --max-memory-mb N
// --parent-pid P, the socket on util::kWorkerFd.
inline constexpr const char* kRenderPageOption = "--render-pdf-pages";

// Render processes kept waiting between renders, at most.
inline constexpr std::size_t kPdfRenderersKept = 4;

// The child's side: reads a settings line and answers it with a ready line, then answers each
// request line ({"path": PATH, "max_px": N}) with page 1 of PATH rendered with its longer side N
// pixels, as "page WIDTH HEIGHT BANDS BASE64\n" (the 8-bit sRGB pixels) or "error KIND\tTEXT\n",
// until the parent closes its end (exit code 0) or is gone. Exit code 2 for malformed arguments.
// The process takes the name "lt-pdf-page". Never throws.
int render_page_main(int argc, char** argv) noexcept;

// The parent's side is render_with_timeout (pdf_page_engine.h).

}  // namespace lumatrove::preview

// A PDF's first page rendered in a child process of the worker program, so that a page that keeps
// poppler busy for minutes ends when its time is up: the process is killed, never left running.
#pragma once

#include "lumatrove/preview/pdf_page_engine.h"

namespace lumatrove::preview {

// The worker program's first argument for one page render: OPTION PATH MAX_PX.
inline constexpr const char* RENDER_PAGE_OPTION = "--render-pdf-page";

// The child's side: renders page 1 of PATH with its longer side MAX_PX pixels and writes it to
// standard output, as "page WIDTH HEIGHT BANDS\n" and the 8-bit sRGB pixels (exit code 0), or as
// "error KIND\tTEXT\n" (exit code 3). Exit code 2 for malformed arguments. The process takes the
// name "lt-pdf-page" and ends with the thread that started it. Never throws.
int render_page_main(int argc, char** argv) noexcept;

// The parent's side is render_with_timeout (pdf_page_engine.h).

}  // namespace lumatrove::preview

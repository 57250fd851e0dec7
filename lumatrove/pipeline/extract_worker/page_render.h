// A PDF's first page rendered in a child process of the worker program, so that a page that keeps
// poppler busy for minutes ends when its time is up: the process is killed, never left running.
#pragma once

#include <filesystem>
#include <optional>

#include "lumatrove/preview/pdf_page_engine.h"

namespace lumatrove::pipeline::extract_worker {

// The worker program's first argument for one page render: OPTION PATH MAX_PX.
inline constexpr const char* RENDER_PAGE_OPTION = "--render-pdf-page";

// The child's side: renders page 1 of PATH with its longer side MAX_PX pixels and writes it to
// standard output, as "page WIDTH HEIGHT BANDS\n" and the 8-bit sRGB pixels (exit code 0), or as
// "error KIND\tTEXT\n" (exit code 3). Exit code 2 for malformed arguments. Never throws.
int render_page_main(int argc, char** argv) noexcept;

// The parent's side: runs the worker program at `executable` for one render and waits at most
// `timeout` seconds; past that the process is killed and the answer is a "TimeoutError" ("rendering
// the first page took longer than 10 s"). A program that cannot be started, dies or answers
// nonsense gives an error too. Never throws.
preview::RenderAnswer render_first_page_in_child(
    const std::filesystem::path& path, int max_px, double timeout,
    const std::optional<std::filesystem::path>& executable);

}  // namespace lumatrove::pipeline::extract_worker

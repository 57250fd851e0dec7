#!/usr/bin/env bash
# Runs one of the page's browser tests (page_test.js by default), or skips it (exit 77) where
# node, chromium or the tools that make its sample files are missing.
# Usage: run_page_test.sh LUMATROVE_EXE SCREENSHOT_DIR PLAYWRIGHT_NODE_MODULES [TEST_SCRIPT]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if ! command -v node >/dev/null 2>&1; then
  echo "SKIP: node is not installed, so the page's browser test cannot run (scripts/setup installs it)."
  exit 77
fi
chromium="${LUMATROVE_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "SKIP: chromium is not installed at $chromium, so the page's browser test cannot run (scripts/setup installs it)."
  exit 77
fi

script="${4:-page_test.js}"
if [ "$script" != page_test.js ]; then
  for tool in ffmpeg exiv2; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "SKIP: $tool is not installed, so the sample archive of $script cannot be made (scripts/setup installs it)."
      exit 77
    fi
  done
fi

exec node "$here/$script" --lumatrove "$1" --screenshots "$2" --playwright "$3" --chromium "$chromium"

#!/usr/bin/env bash
# Runs the page's browser test, or skips it (exit 77) where node or chromium is missing.
# Usage: run_page_test.sh LUMATROVE_EXE SCREENSHOT_DIR PLAYWRIGHT_NODE_MODULES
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

exec node "$here/page_test.js" --lumatrove "$1" --screenshots "$2" --playwright "$3" --chromium "$chromium"

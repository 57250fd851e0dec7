#!/usr/bin/env bash
# The health document's capabilities are looked for, never loaded: once `serve` has answered
# /health, neither the image and PDF libraries nor the modules that bring them are mapped.
#   health_loads_nothing_test.sh LUMATROVE
set -uo pipefail
program="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/lumatrove-health-XXXXXX")"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -n 20 "$work/out" 2>/dev/null; exit 1; }

export HOME="$work/home" LUMATROVE_DATA_DIR="$work/data"
mkdir -p "$HOME"
port=$((20000 + (($$ + 4241) % 20000)))
"$program" serve --port "$port" --db "$work/catalog.db" >"$work/out" 2>&1 &
pid=$!
answer=""
end=$((SECONDS + 60))
until [ -n "$answer" ]; do
  [ "$SECONDS" -lt "$end" ] || fail "no health document on port $port"
  kill -0 "$pid" 2>/dev/null || fail "serve ended early"
  answer="$(curl -s --max-time 2 "http://127.0.0.1:$port/health" |
    python3 -c 'import json, sys; print(json.dumps(json.load(sys.stdin)["capabilities"]))' 2>/dev/null)"
  [ -n "$answer" ] || sleep 0.1
done
echo "capabilities: $answer"
echo "$answer" | grep -q '"previews": true' || fail "previews reported unavailable on a full build"
heavy='libvips|libpoppler|libheif|libexiv2|libtag\.|libarchive|lumatrove-(imaging|preview|extractors|server)\.so'
loaded="$(grep -oE "[^ ]*($heavy)[^ ]*" "/proc/$pid/maps" | sort -u)"
[ -z "$loaded" ] || fail "answering /health loaded: $loaded"
echo "PASS: /health answered with nothing heavy loaded"

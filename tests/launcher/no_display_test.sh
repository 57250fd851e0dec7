#!/usr/bin/env bash
# Without a display the packaged app takes the browser road: the warning line on standard error,
# the server in first-run setup mode, and a clean stop through /shutdown. Neither the window
# toolkit nor, once /health has answered with its capabilities (looked for, never loaded), the
# image and PDF libraries are loaded.
#   no_display_test.sh APP
set -uo pipefail
app="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/lumatrove-nodisplay-XXXXXX")"
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$work/out" "$work/err" 2>/dev/null | tail -n 20; exit 1; }

export HOME="$work/home" LUMATROVE_DATA_DIR="$work/data"
unset DISPLAY WAYLAND_DISPLAY LUMATROVE_DB
mkdir -p "$HOME"
port=$((20000 + (($$ + 7919) % 20000)))
"$app" --port "$port" --no-browser >"$work/out" 2>"$work/err" &
app_pid=$!

url=""
end=$((SECONDS + 120))
until [ -n "$url" ]; do
  [ "$SECONDS" -lt "$end" ] || fail "the server never printed its address"
  kill -0 "$app_pid" 2>/dev/null || fail "the app ended early"
  url="$(grep -o 'http://127.0.0.1:[0-9]*/' "$work/out" | head -n 1)"
  [ -n "$url" ] || sleep 0.2
done
# The reason is the display here, or the missing module on a build without WebKitGTK.
grep -q "^native shell unavailable (.*); using the browser window$" "$work/err" ||
  fail "no warning line about the native shell"
if grep -qE "lumatrove-window\.so|libwebkit2gtk|libgtk-3" "/proc/$app_pid/maps"; then
  fail "the window toolkit was loaded without a display"
fi
# The server's secret, from the owner-only file a local program reads it from.
served_port="${url##*:}"
served_port="${served_port%/}"
secret_file="$LUMATROVE_DATA_DIR/instance-$served_port.secret"
token=""
end=$((SECONDS + 60))
until [ -n "$token" ]; do
  [ "$SECONDS" -lt "$end" ] || fail "no health document at $url"
  secret="$(cat "$secret_file" 2>/dev/null)"
  token="$(curl -s --max-time 2 -H "X-Lumatrove-Secret: $secret" "${url}health" | python3 -c 'import json, sys; print(json.load(sys.stdin)["instance"])' 2>/dev/null)"
  [ -n "$token" ] || sleep 0.2
done
heavy='libvips|libpoppler|libheif|libexiv2|libtag\.|libarchive|lumatrove-(imaging|preview|extractors|server)\.so'
loaded="$(grep -oE "[^ ]*($heavy)[^ ]*" "/proc/$app_pid/maps" | sort -u)"
[ -z "$loaded" ] || fail "answering /health loaded: $loaded"
curl -s --max-time 5 -X POST -H 'Content-Type: application/json' -H "X-Lumatrove-Secret: $secret" \
  -d "{\"token\": \"$token\"}" "${url}shutdown" >/dev/null || fail "POST /shutdown failed"
end=$((SECONDS + 60))
while kill -0 "$app_pid" 2>/dev/null; do
  [ "$SECONDS" -lt "$end" ] || fail "the app did not end after /shutdown"
  sleep 0.2
done
wait "$app_pid"
code=$?
app_pid=""
[ "$code" -eq 0 ] || fail "the app ended with $code"
echo "PASS: browser road without a display, stopped through /shutdown"

#!/usr/bin/env bash
# The packaged app in its own window under Xvfb: it launches on a scanned catalog, the window loads
# the page from the app's own server, a screenshot of the window goes into the build folder, the
# window is closed as a window manager's close button would, and the server must have stopped
# through its token-guarded shutdown and the app must end with 0.
#   real_window_test.sh APP CLI DRIVER WINDOW_MODULE SHOT_DIR
# Exit 77 (skip) only where Xvfb, ffmpeg or the window module is missing.
set -uo pipefail
app="$1" cli="$2" driver="$3" module="$4" shot_dir="$5"

skip() { echo "SKIP: $*"; exit 77; }
fail() {
  echo "FAIL: $*"
  [ -f "$work/app.out" ] && { echo "--- app output"; tail -n 30 "$work/app.out"; }
  [ -f "$log" ] && { echo "--- log"; tail -n 30 "$log"; }
  exit 1
}
command -v Xvfb >/dev/null || skip "Xvfb is not installed (scripts/setup installs it)"
command -v ffmpeg >/dev/null || skip "ffmpeg is not installed"
[ -n "$module" ] && [ -f "$module" ] || skip "the window module was not built (no WebKitGTK)"
[ -x "$driver" ] || skip "the window driver was not built (no X11 headers)"

work="$(mktemp -d "${TMPDIR:-/tmp}/lumatrove-window-XXXXXX")"
log="$work/data/logs/lumatrove.log"
xvfb_pid="" app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "${BASH_SOURCE[0]}")/../support/shell_helpers.sh"
start_xvfb "$work"

export HOME="$work/home" LUMATROVE_DATA_DIR="$work/data"
unset LUMATROVE_DB WAYLAND_DISPLAY
mkdir -p "$HOME" "$work/files" "$LUMATROVE_DATA_DIR"
echo "a note about the harbour" >"$work/files/note.txt"
"$cli" scan "$work/files" --db "$work/catalog.db" >"$work/scan.out" 2>&1 || fail "scan failed"
printf '{"catalogue_path": "%s", "format": 1}\n' "$work/catalog.db" >"$LUMATROVE_DATA_DIR/config.json"

# A port of its own; the launcher moves to a free one nearby when it is taken.
port=$((20000 + ($$ % 20000)))
"$app" --port "$port" >"$work/app.out" 2>&1 &
app_pid=$!

loaded() { grep -q "lumatrove.shell: window: loaded http://127.0.0.1:[0-9]*/$" "$log" 2>/dev/null; }
wait_for 120 loaded || fail "the window never loaded the page"
url="$(grep -o "window: loaded http://127.0.0.1:[0-9]*/" "$log" | head -n 1 | sed 's/window: loaded //')"
health="$(curl -s --max-time 5 "${url}health")" || fail "the app's server does not answer at $url"
case "$health" in *'"app": "lumatrove"'*) ;; *) fail "no health document at $url: $health" ;; esac
lock_count() { find "$LUMATROVE_DATA_DIR/locks" -name 'lumatrove-*.lock' 2>/dev/null | wc -l; }
[ "$(lock_count)" -eq 1 ] || fail "the launch holds no instance lock"

window_up() { geometry="$("$driver" geometry Lumatrove)"; }
wait_for 60 window_up || fail "no window titled Lumatrove on $DISPLAY"
read -r x y w h <<<"$geometry"
[ "$w" -ge 900 ] && [ "$h" -ge 600 ] || fail "window smaller than its minimum: ${w}x${h}"

# The page is painted once the window holds more than a handful of colours.
mkdir -p "$shot_dir"
shot="$shot_dir/app-window.png"
painted() {
  ffmpeg -loglevel error -y -f x11grab -video_size "${w}x${h}" -i "$DISPLAY+$x,$y" -frames:v 1 \
    "$shot" || return 1
  ffmpeg -loglevel error -i "$shot" -f rawvideo -pix_fmt rgb24 - 2>/dev/null |
    python3 -c 'import sys; d = sys.stdin.buffer.read(); sys.exit(0 if len({d[i:i+3] for i in range(0, len(d), 3 * 97)}) > 8 else 1)'
}
wait_for 60 painted || fail "the window stayed blank"
echo "screenshot: $shot"

"$driver" close Lumatrove || fail "could not ask the window to close"
ended() { ! kill -0 "$app_pid" 2>/dev/null; }
wait_for 60 ended || fail "the app did not end after its window was closed"
wait "$app_pid"
code=$?
app_pid=""
[ "$code" -eq 0 ] || fail "the app ended with $code"
grep -q "lumatrove.shell: quit: busy=False asked=False answer=None" "$log" || fail "no quit decision logged"
grep -q "lumatrove.shell: quit: shutdown requested (accepted)" "$log" || fail "the server was not asked to stop through /shutdown"
grep -q "serve loop exited" "$log" || fail "the server's serve loop did not end"
if curl -s --max-time 2 "${url}health" >/dev/null; then fail "the server still answers"; fi
[ "$(lock_count)" -eq 0 ] || fail "the instance lock was left behind"
echo "PASS: window at ${w}x${h}, page from $url, quit through the window"

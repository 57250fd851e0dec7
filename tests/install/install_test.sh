#!/usr/bin/env bash
# An installed copy runs from its own prefix: `cmake --install` into a temporary prefix, the prefix
# moved to another folder, and the build and source folders hidden (a private mount namespace lays
# an empty folder over the checkout; where the system allows none, the programs' mapped files are
# checked instead). Then the installed programs: `doctor` reports no FAIL, a scan of a photo with
# GPS tags and a PDF gives a place name and both previews, `serve` answers GET / through the keyed
# address with the page and its controls, and `lumatrove-app` opens its window under Xvfb.
#   install_test.sh BUILD_DIR SOURCE_DIR
# Exit 77 (skip) only where the tools that make the sample files or Xvfb are missing.
set -uo pipefail
build="$(cd "$1" && pwd)" source="$(cd "$2" && pwd)"

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
for tool in ffmpeg exiv2 curl Xvfb; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup test installs it)"
done

work="$(mktemp -d "${TMPDIR:-/tmp}/lumatrove-install-XXXXXX")"
# The app's web processes may still be writing their caches as they end.
trap 'rm -rf "$work" 2>/dev/null || { sleep 2; rm -rf "$work"; }' EXIT

# Installed at one place, run from another: nothing may point back at the first one either.
cmake --install "$build" --prefix "$work/staged" >"$work/install.log" 2>&1 ||
  fail "cmake --install failed: $(tail -n 20 "$work/install.log")"
prefix="$work/moved/prefix"
mkdir -p "$work/moved"
mv "$work/staged" "$prefix"

for file in bin/lumatrove bin/lumatrove-app bin/lumatrove-beta bin/lumatrove-extract-worker \
            share/lumatrove/ui/index.html share/lumatrove/gazetteer.bin \
            lib/lumatrove/lumatrove-imaging.so lib/lumatrove/lumatrove-http.so \
            share/applications/lumatrove.desktop share/icons/hicolor/scalable/apps/lumatrove.svg \
            share/man/man1/lumatrove.1 share/man/man1/lumatrove-app.1; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
grep -qx "Exec=$work/staged/bin/lumatrove-app" "$prefix/share/applications/lumatrove.desktop" ||
  fail "the desktop entry does not start the installed app: $(grep Exec= "$prefix/share/applications/lumatrove.desktop")"
grep -q '^\.SH' "$prefix/share/man/man1/lumatrove.1" || fail "the manual page has no sections"

# The sample files, made before the checkout is hidden.
mkdir -p "$work/files/Photos" "$work/files/Documents" "$work/home" "$work/data"
photo="$work/files/Photos/lisbon-tram.jpg"
ffmpeg -v error -y -f lavfi -i "gradients=s=640x480:c0=0x2a6fdb:c1=0xf2b36b:nb_colors=2" \
  -frames:v 1 -q:v 4 "$photo" || fail "ffmpeg could not make the photo"
exiv2 "-Mset Exif.Image.Make Canon" "-Mset Exif.GPSInfo.GPSLatitudeRef N" \
  "-Mset Exif.GPSInfo.GPSLatitude 38/1 42/1 3000/100" "-Mset Exif.GPSInfo.GPSLongitudeRef W" \
  "-Mset Exif.GPSInfo.GPSLongitude 9/1 8/1 1200/100" "$photo" || fail "exiv2 could not tag the photo"
stream="BT /F1 20 Tf 40 200 Td (Harbour itinerary) Tj ET"
{
  printf '%%PDF-1.4\n'
  printf '1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n'
  printf '2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n'
  printf '3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 300] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>\nendobj\n'
  printf '4 0 obj\n<< /Length %d >>\nstream\n%s\nendstream\nendobj\n' "${#stream}" "$stream"
  printf '5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n'
  printf 'trailer\n<< /Root 1 0 R >>\n%%%%EOF\n'
} >"$work/files/Documents/itinerary.pdf"

# What the run inside needs of the checkout, copied before it is hidden.
cp "$source/tests/support/shell_helpers.sh" "$work/"
cat >"$work/inside.sh" <<'INSIDE'
set -uo pipefail
prefix="$1" work="$2" build="$3" source="$4" hidden="$5"
fail() { echo "FAIL: $*"; exit 1; }
if [ "$hidden" = yes ]; then
  mount -t tmpfs -o size=1m none "$source" || fail "could not hide $source"
  [ ! -e "$build/CMakeCache.txt" ] || fail "the build folder is still visible"
fi
export HOME="$work/home" LUMATROVE_DATA_DIR="$work/data" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share" NO_AT_BRIDGE=1
unset LUMATROVE_DB LUMATROVE_PACKAGED WAYLAND_DISPLAY DISPLAY
cli="$prefix/bin/lumatrove"
# Whether a running program holds any file of the checkout (a module, the worker, the page).
uses_checkout() { grep -F -e "$build/" -e "$source/lumatrove/" "/proc/$1/maps" 2>/dev/null; }
. "$work/shell_helpers.sh"

"$cli" doctor --data-dir "$work/data" >"$work/doctor.out" 2>&1
code=$?
grep -q '^\[FAIL\]' "$work/doctor.out" && fail "doctor reports a failure: $(cat "$work/doctor.out")"
[ "$code" -eq 0 ] || fail "doctor ended with $code: $(cat "$work/doctor.out")"
grep -q "ui_assets .*$prefix/share/lumatrove/ui/index.html" "$work/doctor.out" ||
  fail "doctor did not find the installed page: $(grep ui_assets "$work/doctor.out")"

db="$work/catalog/catalog.db"
"$cli" scan "$work/files" --db "$db" >"$work/scan.out" 2>&1 || fail "scan failed: $(cat "$work/scan.out")"
grep -q "Scan complete" "$work/scan.out" || fail "no completed scan: $(cat "$work/scan.out")"
grep -q "Places: no place-name data" "$work/scan.out" && fail "the scan found no gazetteer: $(cat "$work/scan.out")"
"$cli" location-status --db "$db" >"$work/location.out" 2>&1 || fail "location-status failed"
grep -qi "lisbon\|almada" "$work/location.out" || fail "the photo got no place name: $(cat "$work/location.out")"
thumbs="$(find "$work/catalog" -type f \( -name '*.jpg' -o -name '*.png' \) | wc -l)"
[ "$thumbs" -ge 2 ] || fail "previews made: $thumbs (the photo and the PDF page expected): $(cat "$work/scan.out")"

port=$((20000 + ($$ % 20000)))
for attempt in 1 2 3 4 5; do
  "$cli" serve --port "$port" --db "$db" >"$work/serve.out" 2>&1 &
  serve_pid=$!
  secret_file="$work/data/instance-$port.secret"
  if wait_for 60 test -s "$secret_file"; then break; fi
  kill "$serve_pid" 2>/dev/null; wait "$serve_pid" 2>/dev/null
  port=$((port + 7))
done
[ -s "$secret_file" ] || fail "serve never started: $(cat "$work/serve.out")"
base="http://127.0.0.1:$port"
ready() { curl -s --max-time 2 "$base/health" | grep -q '"status": "ready'; }
wait_for 60 ready || fail "the server never became ready: $(cat "$work/serve.out")"
page="$(curl -s --max-time 10 -w '\n%{http_code}' "$base/?key=$(tr -d '[:space:]' <"$secret_file")")"
status="${page##*$'\n'}"
[ "$status" = 200 ] || fail "GET / through the keyed address answered $status: ${page:0:300}"
for control in 'id="search-form"' 'id="search-q"' 'id="nav"'; do
  grep -qF "$control" <<<"$page" || fail "the page lacks its control $control"
done
if leaked="$(uses_checkout "$serve_pid")"; then fail "serve uses the checkout: $leaked"; fi
kill -INT "$serve_pid"
wait "$serve_pid" 2>/dev/null

# The packaged app in its window: its own server, the window module from the prefix.
start_xvfb "$work"
printf '{"catalogue_path": "%s", "format": 1}\n' "$db" >"$work/data/config.json"
"$prefix/bin/lumatrove-app" --port "$((port + 1))" >"$work/app.out" 2>&1 &
app_pid=$!
log="$work/data/logs/lumatrove.log"
loaded() { grep -q "lumatrove.shell: window: loaded http://127.0.0.1:[0-9]*/$" "$log" 2>/dev/null; }
if ! wait_for 120 loaded; then
  kill "$app_pid" "$xvfb_pid" 2>/dev/null
  fail "the app's window never loaded the page: $(tail -n 20 "$work/app.out"; tail -n 20 "$log" 2>/dev/null)"
fi
grep -q "$prefix/lib/lumatrove/lumatrove-window.so" "/proc/$app_pid/maps" ||
  fail "the app did not load the installed window module"
if leaked="$(uses_checkout "$app_pid")"; then fail "the app uses the checkout: $leaked"; fi
kill -TERM "$app_pid"
wait_for 60 eval '! kill -0 '"$app_pid"' 2>/dev/null' || fail "the app did not end on SIGTERM"
kill "$xvfb_pid" 2>/dev/null
wait 2>/dev/null
echo "PASS: doctor, scan (place and previews), serve's page and the app's window from $prefix"
INSIDE

# A private mount namespace hides the checkout from the installed programs alone.
if unshare --user --map-root-user --mount true 2>/dev/null; then
  unshare --user --map-root-user --mount bash "$work/inside.sh" "$prefix" "$work" "$build" "$source" yes
else
  echo "NOTE: no private mount namespace here; checking the programs' mapped files instead"
  bash "$work/inside.sh" "$prefix" "$work" "$build" "$source" no
fi

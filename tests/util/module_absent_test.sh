#!/bin/sh
# The program reads photos and text through the extractors module it loads, and without that
# module file it still scans: such files are kept as unsupported with the reason, and the doctor
# names the missing module. Without the preview module the server lists no format as one it can
# make now. A module is hidden inside a private mount namespace (a device bound over the file: no
# regular file is there), so the build stays as it is.
# Usage: module_absent_test.sh LUMATROVE EXTRACTORS_MODULE PREVIEW_MODULE
# Exits 77 (skipped) where mount namespaces, sqlite3, curl or python3 are not available.
program="$1"
module="$2"
preview_module="$3"
for tool in sqlite3 curl python3; do
  command -v $tool >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
unshare -m true 2>/dev/null || { echo "skipped: no mount namespaces here"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" LUMATROVE_DATA_DIR="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_DATA_HOME="$scratch/share" XDG_CACHE_HOME="$scratch/cache"
mkdir -p "$scratch/files"
# A 1 x 1 PNG and a plain text file.
echo 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC' |
  base64 -d > "$scratch/files/dot.png"
echo "Harbour lantern notes." > "$scratch/files/notes.txt"
status=0
fail() {
  echo "FAIL: $*"
  status=1
}
rows() {
  sqlite3 -separator '|' "$1" "SELECT f.filename, f.status, coalesce(f.last_error_message, ''),
    coalesce(m.photo_width, ''), coalesce(m.insight_source, '') FROM files f
    LEFT JOIN file_metadata m ON m.file_id = f.id ORDER BY f.filename"
}

# With the module: the photo's width and the text's insight come from its extractors.
"$program" scan --quiet --db "$scratch/with.db" "$scratch/files" >/dev/null 2>&1 ||
  fail "the scan with the module failed"
got=$(rows "$scratch/with.db")
want="dot.png|extracted||1|filename
notes.txt|extracted|||text"
[ "$got" = "$want" ] || fail "with the module: got
$got"

# Without it.
out=$(unshare -m sh -c 'mount --bind /dev/null "$1" || exit 77
  "$2" scan --quiet --db "$3/without.db" "$3/files" >/dev/null 2>&1 || echo "scan failed"
  "$2" doctor --db "$3/without.db" 2>&1' sh "$module" "$program" "$scratch")
[ $? -eq 77 ] && { echo "skipped: cannot mount here"; exit 77; }
echo "$out" | grep -q "scan failed" && fail "the scan without the module failed"
got=$(rows "$scratch/without.db")
want="dot.png|unsupported|format not supported by available decoders||
notes.txt|unsupported|format not supported by available decoders||"
[ "$got" = "$want" ] || fail "without the module: got
$got"
echo "$out" | grep -q "^\[FAIL\] package_import .*lumatrove-extractors.so is not installed; TagLib" ||
  fail "the doctor does not name the missing module:
$out"
# The formats the server says it can make now ("format:available" pairs), with the preview module
# hidden when $1 is "hidden".
cat > "$scratch/formats.sh" <<'SCRIPT'
[ "$1" = hidden ] && { mount --bind /dev/null "$2" || exit 77; }
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$3" serve --port "$port" --db "$4/serve.db" >/dev/null 2>&1 &
server=$!
tries=0
while [ -z "$(find "$4" -name "open-$port.html")" ] && [ $tries -lt 200 ]; do
  sleep 0.05
  tries=$((tries + 1))
done
key=$(find "$4" -name "open-$port.html" -exec sed -n 's/.*?key=\([0-9a-f]*\)".*/\1/p' {} + | head -1)
curl -s -H "X-Lumatrove-Secret: $key" "http://127.0.0.1:$port/enrichment/preview/capabilities" |
  python3 -c 'import json, sys
print(" ".join(f["format_key"] + ":" + str(f["available"]).lower()
               for f in json.load(sys.stdin)["formats"] if f["format_key"] in ("jpeg", "pdf")))'
kill $server
SCRIPT
formats() {
  unshare -m sh "$scratch/formats.sh" "$1" "$preview_module" "$program" "$scratch"
}
got=$(formats present)
[ "$got" = "jpeg:true pdf:true" ] || fail "with the preview module the formats are: $got"
got=$(formats hidden)
[ $? -eq 77 ] && { echo "skipped: cannot mount here"; exit 77; }
[ "$got" = "jpeg:false pdf:false" ] || fail "without the preview module the formats are: $got"

[ $status -eq 0 ] && echo "ok"
exit $status

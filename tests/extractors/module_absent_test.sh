#!/bin/sh
# The program reads photos and text through the extractors module it loads, and without that
# module file it still scans: such files are kept as unsupported with the reason, and the doctor
# names the missing module. The module is hidden inside a private mount namespace (a device bound
# over the file: no regular file is there), so the build stays as it is.
# Usage: module_absent_test.sh LUMATROVE MODULE
# Exits 77 (skipped) where mount namespaces or sqlite3 are not available.
program="$1"
module="$2"
command -v sqlite3 >/dev/null || { echo "skipped: sqlite3 is not installed"; exit 77; }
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
echo "$out" | grep -q "^\[FAIL\] package_import .*module of the image, PDF or extractor libraries is missing" ||
  fail "the doctor does not name the missing module:
$out"
[ $status -eq 0 ] && echo "ok"
exit $status

#!/bin/sh
# Fails when a program loads a heavy library as it starts: the tensor runtime, the image, PDF,
# EXIF/HEIF, audio-tag and archive libraries, the OpenMP runtime, the HTTP server and client with
# the TLS libraries they bring, and libcrypto come only with the modules, loaded by the commands
# that use them.
# Usage: runtime_at_start_test.sh [--only REGEX] [MODULE LIBRARY]... -- PROGRAM [ARGS...]
#        [-- PROGRAM [ARGS...]]...
# Each MODULE must link its LIBRARY (or the check would prove nothing). A program with arguments is
# run with them, in a fresh home folder, and every object it opens is checked; one without is only
# checked for the libraries it links. A program written "+PROGRAM" is run to set things up and not
# checked; an argument "@EMPTY@" stands for an empty folder. --only narrows the libraries checked.
heavy='libtorch|libc10|libvips|libpoppler|libexiv2|libheif|libtag\.|libarchive|libzip|libgumbo|libgomp|libmicrohttpd|libgnutls|libssl\.|libcrypto\.|libcurl|lumatrove-(crypto|clip|imaging|preview|extractors|vision|server|http|admin|launcher)\.so'
if [ "${1:-}" = "--only" ]; then
  heavy="$2"
  shift 2
fi
status=0
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  module="$1"
  library="$2"
  shift 2
  if [ -n "$module" ] && ! ldd "$module" | grep -q "$library"; then
    echo "FAIL: $module does not link $library; this check would prove nothing"
    status=1
  fi
done
[ "${1:-}" = "--" ] && shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" LUMATROVE_DATA_DIR="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_DATA_HOME="$scratch/share" XDG_CACHE_HOME="$scratch/cache"
mkdir -p "$scratch/empty"
while [ $# -gt 0 ]; do
  program="$1"
  shift
  args=""
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    if [ "$1" = "@EMPTY@" ]; then args="$args $scratch/empty"; else args="$args $1"; fi
    shift
  done
  [ "${1:-}" = "--" ] && shift
  case "$program" in
    +*)
      # shellcheck disable=SC2086
      "${program#+}" $args >/dev/null 2>&1 || { echo "FAIL: set-up ${program#+}$args"; status=1; }
      continue
      ;;
  esac
  if [ -n "$args" ]; then
    # Every object the dynamic loader opens while the program runs.
    # shellcheck disable=SC2086
    loaded=$(LD_DEBUG=files "$program" $args 2>&1 >/dev/null |
      grep -E "file=[^ ]*($heavy)" | sed 's/.*file=\([^ ]*\).*/\1/' | sort -u)
  else
    loaded=$(ldd "$program" | grep -E "$heavy")
  fi
  if [ -n "$loaded" ]; then
    echo "FAIL: $program$args loads heavy libraries at start:"
    echo "$loaded"
    status=1
  else
    echo "ok: $program$args"
  fi
done
exit $status

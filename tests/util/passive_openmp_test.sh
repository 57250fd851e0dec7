#!/bin/sh
# No second start: `--version` brings no OpenMP runtime at all, and a scan of a picture, whose
# modules bring one, finds its wait policy passive (libgomp prints its settings when
# OMP_DISPLAY_ENV is set; the spin count is 0 only under the passive policy).
# Usage: passive_openmp_test.sh LUMATROVE
program="$1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" LUMATROVE_DATA_DIR="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_DATA_HOME="$scratch/share" XDG_CACHE_HOME="$scratch/cache"
unset OMP_WAIT_POLICY
export OMP_DISPLAY_ENV=verbose
mkdir -p "$scratch/pictures"
# A 1 x 1 PNG.
echo 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC' |
  base64 -d > "$scratch/pictures/dot.png"
status=0
if "$program" --version 2>&1 | grep -q 'OPENMP DISPLAY ENVIRONMENT'; then
  echo "FAIL: --version loads the OpenMP runtime"
  status=1
fi
out=$("$program" scan "$scratch/pictures" 2>&1)
if ! echo "$out" | grep -q "GOMP_SPINCOUNT = '0'"; then
  echo "FAIL: the scan's OpenMP runtime is not passive:"
  echo "$out" | grep -E 'WAIT_POLICY|SPINCOUNT|OPENMP' || echo "$out" | tail -5
  status=1
fi
[ $status -eq 0 ] && echo "ok"
exit $status

#!/bin/sh
# Fails when a program loads the tensor runtime as it starts: only the CLIP module may link it.
# Usage: runtime_at_start_test.sh MODULE|"" PROGRAM [ARGS...] [-- PROGRAM [ARGS...]]...
# A program with arguments is run with them and every object it opens is checked; one without is
# only checked for the libraries it links.
module="$1"
shift
status=0
if [ -n "$module" ]; then
  if ! ldd "$module" | grep -q 'libtorch_cpu'; then
    echo "FAIL: $module does not link the tensor runtime; this check would prove nothing"
    status=1
  fi
fi
while [ $# -gt 0 ]; do
  program="$1"
  shift
  args=""
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    args="$args $1"
    shift
  done
  [ "${1:-}" = "--" ] && shift
  if [ -n "$args" ]; then
    # Every object the dynamic loader opens while the program runs.
    # shellcheck disable=SC2086
    loaded=$(LD_DEBUG=files "$program" $args 2>&1 >/dev/null |
      grep -E 'file=[^ ]*(libtorch|libc10|lumatrove-clip)' | sort -u)
  else
    loaded=$(ldd "$program" | grep -E 'libtorch|libc10')
  fi
  if [ -n "$loaded" ]; then
    echo "FAIL: $program$args loads the tensor runtime at start:"
    echo "$loaded"
    status=1
  else
    echo "ok: $program$args"
  fi
done
exit $status

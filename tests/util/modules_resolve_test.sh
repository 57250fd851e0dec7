#!/bin/sh
# Every module loads into every program that may load it: each module is preloaded into each
# program with every symbol bound at once, and the dynamic loader must find all it calls.
# Usage: modules_resolve_test.sh PROGRAM... -- WORKER... -- MODULE... -- MODULE...
# The programs take every module; the workers only those before the last "--". A program is run
# with a usage error (the app would otherwise start), a worker with --version: either ends at
# once, after the loader has bound everything.
programs=""
while [ "$1" != "--" ]; do programs="$programs $1"; shift; done
shift
workers=""
while [ "$1" != "--" ]; do workers="$workers $1"; shift; done
shift
worker_modules=""
while [ "$1" != "--" ]; do worker_modules="$worker_modules $1"; shift; done
shift
other_modules="$*"
status=0
check() {
  out=$(timeout 20 env LD_BIND_NOW=1 LD_PRELOAD="$2" "$1" "$3" $4 </dev/null 2>&1 |
    grep -E 'symbol lookup error|cannot open shared object|undefined symbol')
  if [ -n "$out" ]; then
    echo "FAIL: $2 in $1: $out"
    status=1
  else
    echo "ok: $(basename "$2") in $(basename "$1")"
  fi
}
for program in $programs; do
  for module in $worker_modules $other_modules; do
    check "$program" "$module" --port not-a-port
  done
done
for worker in $workers; do
  for module in $worker_modules; do check "$worker" "$module" --version; done
done
exit $status

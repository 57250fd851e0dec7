#!/bin/sh
# Fails when a program other than the window module links GTK or WebKit, or when the command line
# opens them as it runs: only the packaged app loads the window module, and only at start.
# Usage: toolkit_not_linked_test.sh MODULE|"" CLI PROGRAM...
module="$1" cli="$2"
shift 2
status=0
pattern='libgtk-3|libwebkit2gtk|libjavascriptcoregtk'
if [ -n "$module" ] && ! ldd "$module" | grep -Eq "$pattern"; then
  echo "FAIL: $module does not link the toolkit; this check would prove nothing"
  status=1
fi
for program in "$cli" "$@"; do
  if ldd "$program" | grep -E "$pattern"; then
    echo "FAIL: $program links the window toolkit"
    status=1
  else
    echo "ok: $program"
  fi
done
opened=$(LD_DEBUG=files "$cli" --version 2>&1 >/dev/null | grep -E "file=[^ ]*($pattern|lumatrove-window)")
if [ -n "$opened" ]; then
  echo "FAIL: $cli --version opens the window toolkit:"
  echo "$opened"
  status=1
fi
exit $status

#!/bin/sh
# Writes a linker script that names, in EXTERN, every function and object of the program's own
# code that the modules call and the floors' libraries define. Linked into a program, it makes the
# program carry all of them (a static library gives a program only what the program itself calls),
# so that every module loads into every program that loads modules. Beside it, OUT.dynamic lists
# the same names for --dynamic-list: the program exports those alone, so the dynamic loader's
# look-ups for every library at start do not search a table of all the program's symbols.
# Usage: module_needs.sh OUT MODULE... -- ARCHIVE...
set -eu
out="$1"
shift
modules=""
while [ "$1" != "--" ]; do
  modules="$modules $1"
  shift
done
shift
# shellcheck disable=SC2086
nm -D --undefined-only $modules | awk '{print $NF}' | sort -u > "$out.need"
nm --defined-only -g "$@" 2>/dev/null | awk 'NF == 3 && $2 ~ /[TDRBVW]/ {print $3}' |
  sort -u > "$out.have"
{
  echo "EXTERN("
  comm -12 "$out.need" "$out.have" | sed 's/^/  /'
  echo ")"
} > "$out.tmp"
{
  echo "{"
  comm -12 "$out.need" "$out.have" | sed 's/^\(.*\)$/  "\1";/'
  echo "};"
} > "$out.dynamic.tmp"
rm -f "$out.need" "$out.have"
mv "$out.dynamic.tmp" "$out.dynamic"
mv "$out.tmp" "$out"

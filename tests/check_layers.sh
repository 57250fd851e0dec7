#!/usr/bin/env bash
# Fails when a file under lumatrove/ includes a header of a floor it does not build on
# (cmake/layers.txt), naming the file and the include.
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
exec awk -v root="$root" '
  # The table: for every folder, the folders it may include.
  FNR == NR {
    if ($0 ~ /^[a-z]/) {
      floor = $1; n = 0; below = 0
      for (i = 2; i <= NF; i++) {
        if ($i == "<") { below = 1; continue }
        if (below) deps[floor] = deps[floor] " " $i
        else {
          folder_floor[$i] = floor
          # earlier folders of the same floor
          allowed[$i] = floor_folders[floor]
          floor_folders[floor] = floor_folders[floor] " " $i
        }
      }
      order[++floors] = floor
    }
    next
  }
  FNR == 1 {
    if (!closed) { close_table(); closed = 1 }
    file = FILENAME; sub("^" root "/", "", file)
    split(file, parts, "/"); from = parts[2]
    if (!(from in folder_floor)) {
      printf "%s: folder \"%s\" is in no floor of cmake/layers.txt\n", file, from
      bad++
    }
  }
  /^[ \t]*#[ \t]*include[ \t]*"lumatrove\// {
    if (!(from in folder_floor)) next
    header = $0; sub(/^[^"]*"lumatrove\//, "", header); sub(/".*$/, "", header)
    split(header, hp, "/"); to = hp[1]
    if (to == from) next
    if (index(" " reach[from] " ", " " to " ") == 0) {
      printf "%s:%d: includes \"lumatrove/%s\" of floor %s, which floor %s does not build on\n", \
        file, FNR, header, (to in folder_floor ? folder_floor[to] : "(none)"), folder_floor[from]
      bad++
    }
  }
  END {
    if (bad) { printf "%d include(s) against the floors of cmake/layers.txt\n", bad; exit 1 }
  }
  # The folders each folder reaches: the earlier folders of its floor and every folder of the
  # floors below through the edges.
  function close_table(   f, fl, visited, stack, top, cur, k, d, nd, i) {
    for (f in folder_floor) {
      fl = folder_floor[f]
      reach[f] = allowed[f]
      delete visited; top = 0
      nd = split(deps[fl], d, " ")
      for (i = 1; i <= nd; i++) stack[++top] = d[i]
      while (top > 0) {
        cur = stack[top--]
        if (cur in visited) continue
        visited[cur] = 1
        reach[f] = reach[f] " " floor_folders[cur]
        nd = split(deps[cur], d, " ")
        for (k = 1; k <= nd; k++) stack[++top] = d[k]
      }
    }
  }
' "$root/cmake/layers.txt" $(cd "$root" && find "$root/lumatrove" -name '*.h' -o -name '*.cpp' | sort)

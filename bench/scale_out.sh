#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One big picture three ways on this machine: one process with every worker,
# pieces run by GNU parallel (one thread each, as many at once as workers),
# and the join of those pieces, with its time and peak memory. The pieces
# and the single render must give the same bytes.
#   bench/scale_out.sh BIN_DIR [SIZE] [PIECES] [WORKERS] [MAXITER]
set -euo pipefail
bin=$(cd "$1" && pwd)
size=${2:-16000}
pieces=${3:-16}
workers=${4:-$(nproc)}
maxiter=${5:-400}
orbitshade=$bin/orbitshade
work=$(mktemp -d "${TMPDIR:-/tmp}/scale-out.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$orbitshade" render "$bin/trapshade.so" -m 3 --width "$size" --height "$size" \
  --maxiter "$maxiter" --dump-params > job.params
"$orbitshade" range --params job.params > fixed.params
echo "picture: ${size}x${size}, trapshade method 3, maxiter $maxiter, $workers workers"

measure() { # label, command...: wall seconds and peak resident memory
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o time.txt "$@"
  read -r seconds kb < time.txt
  printf '%-40s %8.1f s  %8.1f MB peak\n' "$label" "$seconds" "$(echo "$kb / 1024" | bc -l)"
}

measure "one process, $workers threads" \
  "$orbitshade" render --params fixed.params -j "$workers" -q -o single.png
measure "$pieces pieces, parallel -j $workers" \
  parallel -j "$workers" "$orbitshade" render --params fixed.params --tile {}/"$pieces" -j 1 -q \
  -o piece-{}.png ::: $(seq "$pieces")
measure "join of $pieces pieces" "$orbitshade" join -q piece-*.png -o joined.png
cmp single.png joined.png && echo "joined picture: the same bytes as the single render"
ls -l single.png | awk '{printf "picture: %.1f MB\n", $5 / 1e6}'

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# docs/scale-out.md's commands on throwaway hosts at a size that shows their
# overheads: the cluster test (tests/cluster/cluster_test.sh) with bigger
# sizes, ROUNDS times, and the median of each step's wall time. The hosts
# share this machine's cores, so the steps differ by their overheads only.
#   bench/scale_out_hosts.sh BUILD_DIR [ROUNDS] [auto|cluster|one-node] [SIZE] [PIECES] [FRAMES] [FRAME_SIZE]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1 rounds=${2:-3} mode=${3:-auto} size=${4:-2000} pieces=${5:-24} frames=${6:-24}
frame_size=${7:-320x180}
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for round in $(seq "$rounds"); do
  "$here/tests/cluster/cluster_test.sh" "$here" "$build" "$mode" --size "$size" --pieces "$pieces" \
    --frames "$frames" --frame-size "$frame_size" --limit 1800 | tee /dev/stderr |
    sed -n 's/^  \(.*[^ ]\)  *\([0-9.]*\) s$/\1\t\2/p' >> "$results"
done
echo "poster ${size}x${size} (supersample 2) in $pieces pieces, $frames frames of $frame_size; median of $rounds:"
awk -F'\t' '{ if (!($1 in n)) order[++k] = $1; v[$1, ++n[$1]] = $2 }
  END { for (i = 1; i <= k; i++) { l = order[i]; m = n[l]
          for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++)
            if (v[l, b] < v[l, a]) { t = v[l, a]; v[l, a] = v[l, b]; v[l, b] = t }
          printf "  %-40s %8.2f s\n", l, (m % 2 ? v[l, (m + 1) / 2] : (v[l, m / 2] + v[l, m / 2 + 1]) / 2) } }' "$results"

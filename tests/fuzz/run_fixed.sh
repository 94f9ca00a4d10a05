#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A fixed-count, fixed-seed fuzz run over the committed seeds; new inputs go
# to a scratch corpus, so the repository's corpus stays as it is. Inputs
# that once failed run first, whole, whatever their length; they stay out
# of the mutated corpus, where a few slow ones would slow every run.
#   run_fixed.sh FUZZER SEED_CORPUS SCRATCH_CORPUS RUNS [MAX_LEN [REGRESSIONS]]
set -euo pipefail
fuzzer=$1 seeds=$2 scratch=$3 runs=$4 max_len=${5:-2048} regressions=${6:-}
limits=(-rss_limit_mb=1024 -malloc_limit_mb=160)
rm -rf "$scratch"
mkdir -p "$scratch"
shopt -s nullglob
failed=()
[ -n "$regressions" ] && failed=("$regressions"/*)
if [ ${#failed[@]} -gt 0 ]; then
  "$fuzzer" "${limits[@]}" "${failed[@]}" >"$scratch.replay.log" 2>&1 ||
    { cat "$scratch.replay.log"; exit 1; }
fi
exec "$fuzzer" -runs="$runs" -seed=1 -max_len="$max_len" "${limits[@]}" -print_final_stats=1 \
  "$scratch" "$seeds"

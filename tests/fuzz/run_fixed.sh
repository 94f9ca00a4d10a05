#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A fixed-count, fixed-seed fuzz run over the committed seeds; new inputs go
# to a scratch corpus, so the repository's corpus stays as it is.
#   run_fixed.sh FUZZER SEED_CORPUS SCRATCH_CORPUS RUNS
set -euo pipefail
fuzzer=$1 seeds=$2 scratch=$3 runs=$4
rm -rf "$scratch"
mkdir -p "$scratch"
exec "$fuzzer" -runs="$runs" -seed=1 -max_len=2048 -print_final_stats=1 "$scratch" "$seeds"

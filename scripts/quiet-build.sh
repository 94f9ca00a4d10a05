#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures and builds one preset with its log in build/<preset>.log: one
# line when it works, the end of the log when it does not.
#   quiet-build.sh PRESET JOBS [CONFIGURE_OPTION... --] [TARGET...]
set -euo pipefail
preset=$1 jobs=$2
shift 2
configure=()
if [[ " $* " == *" -- "* ]]; then
  while [ "$1" != "--" ]; do configure+=("$1"); shift; done
  shift
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
mkdir -p build
log=build/$preset.log
start=$(date +%s)
if ! { cmake --preset "$preset" "${configure[@]}" && cmake --build --preset "$preset" -j"$jobs" "${targets[@]}"; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "build of $preset failed; the whole log is $log" >&2
  exit 1
fi
warnings=$(grep -c 'warning:' "$log" || true)
echo "built $preset in $(( $(date +%s) - start )) s${warnings:+ ($warnings warnings, see $log)}" | sed 's/ (0 warnings, see [^)]*)//'

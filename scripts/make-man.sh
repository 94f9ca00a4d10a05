#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual page of orbitshade, made by help2man from the program's own
# --help texts, so that it never disagrees with the program.
#   make-man.sh PROGRAM OUTPUT
set -euo pipefail
program=$1 output=$2
include=$(mktemp)
trap 'rm -f "$include"' EXIT
{
  for command in render list gallery check; do
    echo "[${command^^} OPTIONS]"
    # help2man reads roff: a leading dot or quote would start a request.
    "$program" "$command" --help | sed -e "s|$program|orbitshade|g" -e 's/^[.'"'"']/\\\&&/' -e 's/\\/\\e/g' -e 's/$/\n.br/'
  done
  cat <<'TEXT'
[PLUG-INS]
A plug-in given by name (orbitshade render trapshade) is looked up in each
folder of ORBITSHADE_PLUGIN_PATH (colon-separated), then in the installed
plug-in folder next to the program, then beside the program (a build tree).
A path works as well.
[PRESETS]
Every method of the three plug-ins has a preset: a view, a trap band, a
palette and a scale chosen for it. A render takes the preset of its plug-in
and method for everything neither the command line nor --params sets;
--preset none gives the plain defaults.
TEXT
  # The exit codes as the program's own table lists them, one tagged
  # paragraph each, so that the meanings line up whatever the code's width.
  echo "[EXIT STATUS]"
  echo ".PD 0"
  "$program" --help | sed -n '/^Exit codes:/,$p' | tail -n +2 |
    sed -e 's/^ *\([0-9][0-9]*\)  *\(.*\)$/.TP 6\n.B \1\n\2/'
  echo ".PD"
} >"$include"
help2man --no-info --no-discard-stderr --section=1 \
  --name="render escape-time fractals coloured by orbit plug-ins" \
  --include="$include" --output="$output" "$program"

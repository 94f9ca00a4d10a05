#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build tree into a scratch prefix, then builds and runs an
# out-of-tree host against the installed CMake package, and checks the
# pkg-config file.
#   check_install.sh BUILD_DIR SCRATCH_DIR
set -euo pipefail
build=$1
scratch=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$scratch"
mkdir -p "$scratch"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
cmake -S "$here/host_project" -B "$scratch/host" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/host" >/dev/null
output=$("$scratch/host/tiny_host")
echo "$output"
grep -q '^9 rows; row 2 "x\*x+y\*y < epsilon Hi/Lo' <<<"$output"
grep -q '^7 rows; row 1 "iterations dimension, dFDx_0, dFDy_0 "' <<<"$output"

pc_dir=$(dirname "$(find "$scratch/prefix" -name orbitshade.pc | head -n1)")
cflags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags orbitshade)
plugindir=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=plugindir orbitshade)
test -f "$plugindir/trapshade.so"
cc $cflags -c "$here/host_project/tiny_host.c" -DTRAPSHADE_PATH='""' -DDIMSHADE_PATH='""' \
  -o "$scratch/tiny_host.o"
# The flags name the installed folder itself.
[ "$(echo $cflags)" = "-I$(cd "$scratch/prefix/include" && pwd)" ] || { echo "pkg-config --cflags: $cflags" >&2; exit 1; }
echo "pkg-config: $cflags, plug-ins in $plugindir"

# The installed renderer finds the installed plug-ins by name, and its
# manual page is installed.
[ -x "$scratch/prefix/bin/orbitshade" ] || exit 0
ORBITSHADE_PLUGIN_PATH= "$scratch/prefix/bin/orbitshade" list trapshade | grep -q '^trapshade: Total 9'
test -s "$scratch/prefix/share/man/man1/orbitshade.1"
grep -q 'RENDER OPTIONS' "$scratch/prefix/share/man/man1/orbitshade.1"
# The exit codes as one tagged paragraph each, the meanings in one column.
[ "$(grep -c '^\.TP 6$' "$scratch/prefix/share/man/man1/orbitshade.1")" -ge 17 ]
echo "installed renderer finds trapshade by name; manual page installed"

# The installed Python module finds the installed plug-ins from where it is.
module=$(find "$scratch/prefix" -name 'orbitshade.*.so' -path '*-packages/*' | head -n1)
if [ -n "$module" ]; then
  ORBITSHADE_PLUGIN_PATH= PYTHONPATH=$(dirname "$module") /usr/bin/python3 -c \
    "import orbitshade; print(orbitshade.render('trapshade', width=8, height=6).shape)" | grep -qx '(6, 8, 3)'
  echo "installed Python module renders with the installed plug-ins"
fi

# The template plug-in builds against the installed package as its page
# says, and the installed renderer checks it with the installed checker.
cmake -S "$here/../../docs/plugin-template" -B "$scratch/nearshade" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/nearshade" >/dev/null
ORBITSHADE_PLUGIN_PATH= "$scratch/prefix/bin/orbitshade" check "$scratch/nearshade/nearshade.so" \
  --method 1 >"$scratch/nearshade-check.txt"
tail -n 1 "$scratch/nearshade-check.txt"

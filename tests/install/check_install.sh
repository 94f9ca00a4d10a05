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

# docs/writing-a-plugin.md's own commands, as written: the fenced block after
# "<!-- install-test: NAME -->", with its PREFIX and the build tree substituted,
# run in a copy of the template's folder. Each substitution must apply, so
# that the page and this test cannot part.
src=$(cd "$here/../.." && pwd)
guide=$src/docs/writing-a-plugin.md
block() { # NAME
  local text
  text=$(awk -v mark="<!-- install-test: $1 -->" '
    $0 == mark { want = 1; next }
    want && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$guide")
  [ -n "$text" ] || { echo "docs/writing-a-plugin.md has no block marked $1" >&2; exit 1; }
  [[ "$text" == 'PREFIX=$HOME/.local'* ]] || { echo "block $1 does not start with PREFIX=\$HOME/.local" >&2; exit 1; }
  text=${text/'PREFIX=$HOME/.local'/"PREFIX=$scratch/prefix"}
  text=${text//"cmake --install build/native "/"cmake --install $build "}
  printf '%s\n' "$text"
}
mkdir -p "$scratch/tree/docs"
cp -r "$src/docs/plugin-template" "$scratch/tree/docs/"
run_block() { # NAME [EXTRA CMAKE ARGUMENT]: the block's output in $scratch/NAME.txt
  local text
  text=$(block "$1")
  [ $# -lt 2 ] || text=${text//"-DCMAKE_PREFIX_PATH="/"$2 -DCMAKE_PREFIX_PATH="}
  (cd "$scratch/tree" && ORBITSHADE_PLUGIN_PATH= bash -euo pipefail -c "$text") >"$scratch/$1.txt" 2>&1 ||
    { cat "$scratch/$1.txt" >&2; echo "the guide's $1 commands failed" >&2; exit 1; }
  grep -q '^nearshade.so: passed' "$scratch/$1.txt" ||
    { cat "$scratch/$1.txt" >&2; echo "the guide's $1 plug-in does not pass its check" >&2; exit 1; }
}
run_block native
tail -n 1 "$scratch/native.txt"
# The 32-bit Linux checker is installed when the i386 tree is built; with
# a CMAKE_C_FLAGS of the user's, the toolchain's SSE2 arithmetic survives.
if [ -x "$scratch/prefix/libexec/orbitshade/orbitshade-checker-i386" ]; then
  run_block i386 -DCMAKE_C_FLAGS=-O2
  grep -q '^pass  x87 .*method 1' "$scratch/i386.txt" ||
    { cat "$scratch/i386.txt" >&2; echo "an i386 build with CMAKE_C_FLAGS=-O2 runs x87 arithmetic" >&2; exit 1; }
  grep -q 'ELF32 i386' "$scratch/i386.txt"
  echo "i386 (CMAKE_C_FLAGS=-O2): $(tail -n 1 "$scratch/i386.txt")"
else
  echo "no i386 checker installed (make build-i386 builds it): the guide's i386 commands are not run"
fi

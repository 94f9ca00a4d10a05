#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build and the test suites need. As root
# it installs what is missing; otherwise it prints the exact command.
set -euo pipefail

packages=(
  cmake make g++ gcc-multilib g++-multilib googletest pkg-config binutils python3
  libpng-dev libcli11-dev                 # the renderer
  g++-mingw-w64-i686 wine wine32:i386     # the Win32 DLLs and their tests
  clang libclang-rt-14-dev                # sanitizers and the fuzz target
  libbenchmark-dev valgrind               # benchmarks
  xz-utils                                # the distribution archive
)

installed() {
  dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qx installed
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

needs_i386=no
for p in "${missing[@]}"; do
  case "$p" in *:i386) needs_i386=yes ;; esac
done
if [ "$needs_i386" = yes ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  add_arch="dpkg --add-architecture i386"
else
  add_arch=""
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages. Install them with:" >&2
  [ -n "$add_arch" ] && echo "  sudo $add_arch && sudo apt-get update" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}" >&2
[ -n "$add_arch" ] && $add_arch
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${missing[@]}"

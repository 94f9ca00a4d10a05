#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build and the test suites need. As root
# it installs what is missing; otherwise it prints the exact command.
#   install-deps.sh [gallery|test|dist]
set -euo pipefail

# What each purpose needs: `gallery` the native renderer and its pictures,
# `test` every suite on every target, `dist` the distribution archive.
# Without an argument, everything.
gallery=(cmake make g++ pkg-config libpng-dev zlib1g-dev libcli11-dev libssl-dev libmpfr-dev
         libcpp-httplib-dev libjs-leaflet  # the explorer server and its tile viewer
         nlohmann-json3-dev               # a plug-in's declarations file, the explorer's answers
         libopenexr-dev                   # OpenEXR pictures with the raw outputs
         help2man)                         # the manual page, made with the program
test=(
  "${gallery[@]}" python3 googletest binutils
  pybind11-dev python3-dev python3-numpy python3-png  # the Python module and its test
  gcc-multilib g++-multilib               # the i386 plug-ins and their tests
  parallel ffmpeg                         # pieces and animations on batch engines
  openssh-server rsync iproute2           # parallel across hosts (the cluster test)
  slurmctld slurmd slurm-client munge     # a Slurm cluster (the cluster test)
  g++-mingw-w64-i686 wine wine32:i386     # the Win32 DLLs and their tests
  clang libclang-rt-14-dev                # sanitizers and the fuzz targets
  libbenchmark-dev valgrind fractalnow    # benchmarks (fractalnow: the peer renderer)
  chromium chromium-driver python3-selenium  # the explorer's browser test
  slowhttptest wrk apache2-utils          # the explorer against attack tools and loads (serve_hostile)
  xz-utils zip unzip                      # the distribution, which the tests check too
)
dist=("${test[@]}")

case "${1:-dist}" in
  gallery) packages=("${gallery[@]}") ;;
  test) packages=("${test[@]}") ;;
  dist) packages=("${dist[@]}") ;;
  *) echo "usage: $0 [gallery|test|dist]" >&2; exit 2 ;;
esac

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
# The servers among the packages (sshd, munged, the Slurm daemons) are for
# tests that start their own on private addresses: none is started on this
# machine's interfaces by the install.
no_start=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  no_start=/usr/sbin/policy-rc.d
  trap 'rm -f "$no_start"' EXIT
  printf '#!/bin/sh\nexit 101\n' > "$no_start"
  chmod 755 "$no_start"
fi
apt-get update -q
apt-get install -y -q "${missing[@]}"

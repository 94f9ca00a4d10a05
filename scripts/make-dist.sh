#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Assembles the distribution archive from the three builds:
#   dist/orbitshade-<version>.tar.xz  and its .sha256
# holding the Win32 DLLs, the Linux plug-ins of both architectures, the ABI
# header, an install note and checksums of every file.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(orbitshade VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=orbitshade-$version
stage=dist/$name
rm -rf "$stage" "dist/$name.tar.xz" "dist/$name.tar.xz.sha256"
mkdir -p "$stage/windows-x86" "$stage/linux-x86_64" "$stage/linux-i386" "$stage/include/orbitshade"

# The plug-ins the build makes, one name a line.
mapfile -t plugins < build/native/plugins.txt
for plugin in "${plugins[@]}"; do
  cp "build/win32/bin/$plugin.dll" "$stage/windows-x86/"
  cp "build/native/bin/$plugin.so" "$stage/linux-x86_64/"
  cp "build/i386/bin/$plugin.so" "$stage/linux-i386/"
done
strip --strip-unneeded "$stage"/linux-*/*.so
i686-w64-mingw32-strip --strip-unneeded "$stage"/windows-x86/*.dll
cp frame/include/orbitshade/plugin_abi.h "$stage/include/orbitshade/"
# What ships must still export and import exactly what the built files do.
python3 tests/check_binaries.py pe "$stage"/windows-x86/*.dll >/dev/null
python3 tests/check_binaries.py elf "$stage"/linux-*/*.so

cat > "$stage/INSTALL.txt" <<NOTE
orbitshade $version: orbit-colouring plug-ins

Windows (the host renderer is a 32-bit program)
  Copy trapshade.dll, dimshade.dll and dimshade-early.dll from windows-x86\\
  into the host renderer's plug-in folder (the folder it loads colouring
  libraries from) and restart it. Each DLL needs only USER32 and the system
  C runtime (msvcrt.dll), which every Windows has.

Linux
  linux-x86_64/ and linux-i386/ hold the same plug-ins as shared objects for
  64-bit and 32-bit hosts. A host loads them by path (dlopen) and reads the
  exported symbols Info and Total.

Host authors
  include/orbitshade/plugin_abi.h is the whole binary interface: the method
  table, the OrbitState record with every offset asserted for 32- and 64-bit
  targets, and the calling protocol. Build from source and run
  cmake --install to get a CMake package (find_package(orbitshade)) and a
  pkg-config file.

SHA256SUMS lists a checksum of every file here: sha256sum -c SHA256SUMS
NOTE

(cd "$stage" && find . -type f ! -name SHA256SUMS | sort | sed 's|^\./||' | xargs sha256sum > SHA256SUMS)
epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)
tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
    -C dist -cJf "dist/$name.tar.xz" "$name"
(cd dist && sha256sum "$name.tar.xz" > "$name.tar.xz.sha256")
echo "dist/$name.tar.xz"

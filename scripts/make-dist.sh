#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Assembles the distribution from the three builds:
#   dist/orbitshade-<version>.tar.xz  and its .sha256: the Win32 DLLs, the
#     Linux plug-ins of both architectures, the Linux renderer and its manual
#     page, the ABI header, README, LICENSE, the documents the README links
#     to with their pictures, an install note and checksums;
#   dist/orbitshade-<version>-windows-x86.zip  and its .sha256: the DLLs, the
#     licence and an install note with Windows line endings.
# Then checks what both hold (tests/dist/check_dist.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(orbitshade VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=orbitshade-$version
stage=dist/$name
zip_name=$name-windows-x86
rm -rf "$stage" "dist/$zip_name" dist/"$name".tar.xz* dist/"$zip_name".zip*
mkdir -p "$stage/windows-x86" "$stage/linux-x86_64" "$stage/linux-i386" "$stage/include/orbitshade" \
         "$stage/man/man1" "$stage/docs/images"

# The plug-ins the build makes, one name a line.
mapfile -t plugins < build/native/plugins.txt
for plugin in "${plugins[@]}"; do
  cp "build/win32/bin/$plugin.dll" "$stage/windows-x86/"
  cp "build/native/bin/$plugin.so" "$stage/linux-x86_64/"
  cp "build/i386/bin/$plugin.so" "$stage/linux-i386/"
done
# The renderer sits beside the plug-ins, where it looks for them by name,
# and beside the checkers of every target, which its check command starts.
cp build/native/bin/orbitshade build/native/bin/orbitshade-checker build/i386/bin/orbitshade-checker-i386 \
   build/win32/bin/orbitshade-checker-win32.exe "$stage/linux-x86_64/"
cp build/native/host/cli/orbitshade.1 "$stage/man/man1/"
cp LICENSE "$stage/"
# The README with what it links to: the documents and their pictures, and
# the header, which sits in include/ here rather than in frame/include/.
sed 's|frame/include/orbitshade/|include/orbitshade/|g' README.md > "$stage/README.md"
cp docs/*.md "$stage/docs/"
cp docs/images/*.png "$stage/docs/images/"
strip --strip-unneeded "$stage"/linux-*/*.so "$stage/linux-x86_64/orbitshade" \
  "$stage/linux-x86_64/orbitshade-checker" "$stage/linux-x86_64/orbitshade-checker-i386"
i686-w64-mingw32-strip --strip-unneeded "$stage"/windows-x86/*.dll \
  "$stage/linux-x86_64/orbitshade-checker-win32.exe"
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

  linux-x86_64/orbitshade is the renderer (x86-64; it needs glibc 2.36 or
  later, libstdc++, libpng 1.6 and zlib: on Debian 12, the packages libc6,
  libstdc++6, libpng16-16 and zlib1g). It finds the plug-ins beside it:
    linux-x86_64/orbitshade list
    linux-x86_64/orbitshade render trapshade -m 3
  man/man1/orbitshade.1 is its manual page (man -l man/man1/orbitshade.1).
  linux-x86_64/orbitshade check PLUGIN checks any plug-in against the
  contract: x86-64 and i386 shared objects, and Windows DLLs under Wine.

Host authors
  include/orbitshade/plugin_abi.h is the whole binary interface: the method
  table, the OrbitState record with every offset asserted for 32- and 64-bit
  targets, and the calling protocol. Build from source and run
  cmake --install to get a CMake package (find_package(orbitshade)) and a
  pkg-config file.

SHA256SUMS lists a checksum of every file here: sha256sum -c SHA256SUMS
NOTE

# The Windows zip: what a Windows user needs, with a note in CRLF.
mkdir -p "dist/$zip_name"
cp "$stage"/windows-x86/*.dll "dist/$zip_name/"
sed 's/$/\r/' LICENSE > "dist/$zip_name/LICENSE.txt"
sed 's/$/\r/' > "dist/$zip_name/INSTALL.txt" <<NOTE
orbitshade $version: orbit-colouring plug-ins for 32-bit Windows

Copy trapshade.dll, dimshade.dll and dimshade-early.dll into the host
renderer's plug-in folder (the folder it loads colouring libraries from)
and restart it. Each DLL needs only USER32 and the system C runtime
(msvcrt.dll), which every Windows has.

The plug-ins are free software under the MIT licence: see LICENSE.txt.
NOTE

(cd "$stage" && find . -type f ! -name SHA256SUMS | sort | sed 's|^\./||' | xargs sha256sum > SHA256SUMS)
epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)
tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
    -C dist -cJf "dist/$name.tar.xz" "$name"
(cd dist && sha256sum "$name.tar.xz" > "$name.tar.xz.sha256")
# Fixed times and order, so the zip is the same from one run to the next.
find "dist/$zip_name" -exec touch -h -d "@$epoch" {} +
(cd dist && rm -f "$zip_name.zip" && zip -qX -r "$zip_name.zip" "$zip_name" &&
   sha256sum "$zip_name.zip" > "$zip_name.zip.sha256")
rm -rf "dist/$zip_name"
tests/dist/check_dist.sh "dist/$name.tar.xz" "dist/$zip_name.zip"
echo "dist/$name.tar.xz"
echo "dist/$zip_name.zip"

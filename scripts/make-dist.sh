#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Assembles the distribution from the three builds:
#   orbitshade-<version>.tar.xz  and its .sha256: the Win32 DLLs, the
#     Linux plug-ins of both architectures, the Linux renderer and its manual
#     page, the ABI header with a CMake package for it, README, LICENSE, the
#     documents the README links to with their pictures and the template
#     plug-in, an install note and checksums;
#   orbitshade-<version>-windows-x86.zip  and its .sha256: the DLLs, the
#     licence and an install note with Windows line endings.
# Then checks what both hold (tests/dist/check_dist.sh), and only then puts
# them in OUTPUT_DIR (dist/ by default): a failed run leaves no archive.
# `make dist` builds the three trees first; `make test` runs this on the
# trees it built, into build/dist-check.
#   make-dist.sh [OUTPUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-dist}
version=$(sed -n 's/^project(orbitshade VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=orbitshade-$version
zip_name=$name-windows-x86
for tree in native i386 win32; do
  [ -f "build/$tree/plugins.txt" ] || { echo "make-dist: build/$tree is not built (make build)" >&2; exit 1; }
done
mkdir -p "$out"
rm -f "$out/$name.tar.xz" "$out/$name.tar.xz.sha256" "$out/$zip_name.zip" "$out/$zip_name.zip.sha256"
# Everything is made in a scratch folder beside the output and moved there
# once checked.
work=$(mktemp -d "$out/.make-dist.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/$name
mkdir -p "$stage/windows-x86" "$stage/linux-x86_64" "$stage/linux-i386" "$stage/include/orbitshade" \
         "$stage/man/man1" "$stage/docs/images" "$stage/lib/cmake/orbitshade"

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
# The README with what it links to: the documents and their pictures, the
# template plug-in, and the header, which sits in include/ here rather than
# in frame/include/ (the README's and the documents' links say so too).
to_archive='s|frame/include/orbitshade/|include/orbitshade/|g'
sed "$to_archive" README.md > "$stage/README.md"
for doc in docs/*.md; do
  sed "$to_archive" "$doc" > "$stage/$doc"
done
cp docs/images/*.png "$stage/docs/images/"
cp -r docs/plugin-template "$stage/docs/"
strip --strip-unneeded "$stage"/linux-*/*.so "$stage/linux-x86_64/orbitshade" \
  "$stage/linux-x86_64/orbitshade-checker" "$stage/linux-x86_64/orbitshade-checker-i386"
# The time of the last commit stands for every time the files record: the
# DLLs' headers (strip writes it there) and the archives' entries.
epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)
SOURCE_DATE_EPOCH=$epoch i686-w64-mingw32-strip --strip-unneeded "$stage"/windows-x86/*.dll \
  "$stage/linux-x86_64/orbitshade-checker-win32.exe"
cp frame/include/orbitshade/plugin_abi.h "$stage/include/orbitshade/"
# The header as orbitshade::abi for find_package(orbitshade), with the
# archive's folder as the prefix: the template builds against it.
cat > "$stage/lib/cmake/orbitshade/orbitshadeConfig.cmake" <<'CONFIG'
# orbitshade package of the distribution archive: the ABI header as
# orbitshade::abi. The full package, with the plug-ins as imported
# targets, comes with `cmake --install` of a build.
get_filename_component(orbitshade_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(orbitshade_INCLUDE_DIR "${orbitshade_PREFIX}/include")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(orbitshade_PLUGIN_DIR "${orbitshade_PREFIX}/linux-i386")
else()
  set(orbitshade_PLUGIN_DIR "${orbitshade_PREFIX}/linux-x86_64")
endif()
if(NOT TARGET orbitshade::abi)
  add_library(orbitshade::abi INTERFACE IMPORTED)
  set_target_properties(orbitshade::abi PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${orbitshade_INCLUDE_DIR}")
endif()
CONFIG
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
  exported symbols Info and Total. The x86-64 ones need glibc 2.33 or later,
  which tells them whether to run their AVX2 or SSE2 routines.

  linux-x86_64/orbitshade is the renderer (x86-64; it needs glibc 2.36 or
  later, libstdc++, libpng 1.6, zlib, MPFR, OpenSSL, cpp-httplib and
  OpenEXR: on Debian 12, the packages libc6, libstdc++6, libpng16-16,
  zlib1g, libmpfr6, libssl3, libcpp-httplib0.11 and libopenexr-3-1-30).
  It finds the plug-ins beside it:
    linux-x86_64/orbitshade list
    linux-x86_64/orbitshade render trapshade -m 3
  man/man1/orbitshade.1 is its manual page (man -l man/man1/orbitshade.1).
  linux-x86_64/orbitshade check PLUGIN checks any plug-in against the
  contract: x86-64 and i386 shared objects, and Windows DLLs under Wine.

Host authors
  include/orbitshade/plugin_abi.h is the whole binary interface: the method
  table, the OrbitState record with every offset asserted for 32- and 64-bit
  targets, and the calling protocol. This folder is a CMake prefix for it
  (find_package(orbitshade), target orbitshade::abi). Build from source and
  run cmake --install to get the full CMake package, with the plug-ins as
  imported targets, and a pkg-config file.

Plug-in authors
  docs/writing-a-plugin.md is the guide; docs/plugin-template/ is a complete
  plug-in to start from, which builds against this folder:
    cmake -S docs/plugin-template -B nearshade -DCMAKE_PREFIX_PATH="\$PWD"
    cmake --build nearshade
    linux-x86_64/orbitshade check nearshade/nearshade.so

SHA256SUMS lists a checksum of every file here: sha256sum -c SHA256SUMS
NOTE

# The Windows zip: what a Windows user needs, with a note in CRLF.
zip_stage=$work/$zip_name
mkdir -p "$zip_stage"
cp "$stage"/windows-x86/*.dll "$zip_stage/"
sed 's/$/\r/' LICENSE > "$zip_stage/LICENSE.txt"
sed 's/$/\r/' > "$zip_stage/INSTALL.txt" <<NOTE
orbitshade $version: orbit-colouring plug-ins for 32-bit Windows

Copy trapshade.dll, dimshade.dll and dimshade-early.dll into the host
renderer's plug-in folder (the folder it loads colouring libraries from)
and restart it. Each DLL needs only USER32 and the system C runtime
(msvcrt.dll), which every Windows has.

The plug-ins are free software under the MIT licence: see LICENSE.txt.
NOTE

(cd "$stage" && find . -type f ! -name SHA256SUMS | sort | sed 's|^\./||' | xargs sha256sum > SHA256SUMS)
# Fixed times, owners and order, so the archives are the same from one run
# to the next.
find "$stage" "$zip_stage" -exec touch -h -d "@$epoch" {} +
tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
    -C "$work" -cJf "$work/$name.tar.xz" "$name"
(cd "$work" && zip -qX -r "$zip_name.zip" "$zip_name")
tests/dist/check_dist.sh "$work/$name.tar.xz" "$work/$zip_name.zip"
for archive in "$name.tar.xz" "$zip_name.zip"; do
  (cd "$work" && sha256sum "$archive" > "$archive.sha256")
  mv "$work/$archive" "$work/$archive.sha256" "$out/"
  echo "$out/$archive"
done

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what the distribution holds: every file a user needs in the
# archive and in the Windows zip, the checksums, documents whose links all
# lead to files in the archive, an install note with Windows line endings,
# a renderer that runs and finds its plug-ins, and the template plug-in,
# built against the archive as its install note says, passing the check.
#   check_dist.sh ARCHIVE.tar.xz WINDOWS.zip
set -euo pipefail
archive=$(realpath "$1") zip=$(realpath "$2")
source_tree=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_dist: $*" >&2; exit 1; }

tar -C "$work" -xJf "$archive"
top=$(basename "$archive" .tar.xz)
cd "$work/$top"
expected="INSTALL.txt LICENSE README.md SHA256SUMS include/orbitshade/plugin_abi.h
linux-x86_64/orbitshade man/man1/orbitshade.1 linux-x86_64/orbitshade-checker
linux-x86_64/orbitshade-checker-i386 linux-x86_64/orbitshade-checker-win32.exe
lib/cmake/orbitshade/orbitshadeConfig.cmake"
for plugin in trapshade dimshade dimshade-early; do
  expected+=" windows-x86/$plugin.dll linux-x86_64/$plugin.so linux-i386/$plugin.so"
done
expected+=" $(cd "$source_tree" && echo docs/*.md docs/images/*.png docs/plugin-template/*)"
got=$(find . -type f | sed 's|^\./||' | sort)
want=$(tr ' ' '\n' <<<"$expected" | sort)
[ "$got" = "$want" ] || fail "archive holds: $got; expected: $want"
sha256sum --quiet -c SHA256SUMS || fail "checksums do not match"
grep -q 'MIT License' LICENSE || fail "LICENSE is not the MIT licence"
# Every relative link and picture of the documents is in the archive.
for doc in README.md docs/*.md; do
  while read -r target; do
    [ -e "$(dirname "$doc")/$target" ] || fail "$doc links to $target, which the archive does not hold"
  done < <(grep -oE '\]\([^)]+\)|src="[^"]+"' "$doc" | sed -E 's/^\]\((.*)\)$/\1/; s/^src="(.*)"$/\1/' |
           grep -vE '^([a-z]+:|#)' | sed 's/#.*//')
done
grep -q '^\.TH ORBITSHADE "1"' man/man1/orbitshade.1 || fail "no manual page"
ORBITSHADE_PLUGIN_PATH= linux-x86_64/orbitshade list trapshade | grep -q '^trapshade: Total 9' ||
  fail "the renderer does not find its plug-ins"
for plugin in linux-x86_64/trapshade.so linux-i386/trapshade.so; do
  linux-x86_64/orbitshade check "$plugin" --method 1 >/dev/null || fail "$plugin fails orbitshade check"
done
# The template, built as INSTALL.txt says, against the archive's header.
grep -q 'cmake -S docs/plugin-template' INSTALL.txt || fail "INSTALL.txt does not say how to build the template"
cmake -S docs/plugin-template -B "$work/nearshade" -DCMAKE_PREFIX_PATH="$PWD" >"$work/nearshade.log" 2>&1 &&
  cmake --build "$work/nearshade" >>"$work/nearshade.log" 2>&1 ||
  fail "the template does not build against the archive: $(tail -n 5 "$work/nearshade.log")"
linux-x86_64/orbitshade check "$work/nearshade/nearshade.so" --method 1 >/dev/null ||
  fail "the template built from the archive fails orbitshade check"

cd "$work"
unzip -q "$zip" -d zip
ztop=$(basename "$zip" .zip)
got=$(cd "zip/$ztop" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
[ "$got" = "INSTALL.txt LICENSE.txt dimshade-early.dll dimshade.dll trapshade.dll " ] ||
  fail "zip holds: $got"
for note in INSTALL.txt LICENSE.txt; do
  lines=$(wc -l <"zip/$ztop/$note")
  crlf=$(grep -c $'\r$' "zip/$ztop/$note")
  [ "$lines" -gt 0 ] && [ "$lines" = "$crlf" ] || fail "$note: $crlf of $lines lines end in CRLF"
done
for dll in trapshade dimshade dimshade-early; do
  cmp -s "zip/$ztop/$dll.dll" "$top/windows-x86/$dll.dll" || fail "$dll.dll differs from the archive's"
done
echo "dist contents checked: $(basename "$archive"), $(basename "$zip"); the template builds against the archive"

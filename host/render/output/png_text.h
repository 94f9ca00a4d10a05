// SPDX-License-Identifier: MIT
// A PNG's text chunks as their bytes are, for both PNG readers. libpng's
// own text reader ends a text at its first NUL and drops what follows; a
// picture's parameters are then not the bytes it carries, and a reader of
// the text never sees the NUL it refuses. Internal to the PNG readers.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <png.h>

namespace orbitshade {

struct PngTexts {
  // When not empty, only the last well-formed chunk of this keyword.
  std::string keyword;
  std::vector<std::pair<std::string, std::string>> texts; // in the file's order
  std::size_t bytes = 0;                                  // of the texts kept
};

// Before png_read_info: tEXt, zTXt and iTXt chunks are decoded into `texts`
// rather than by libpng. A chunk that is not well formed, or whose text
// would pass the bounds below, is dropped as libpng drops it; a bad CRC in
// any chunk before the pixels stops the reading, so a damaged file has no
// text.
void CollectPngTexts(png_structp png, PngTexts &texts);

// One chunk's text holds at most this, and all kept at most kMaxPngTexts.
inline constexpr std::size_t kMaxPngText = std::size_t{8} << 20;
inline constexpr std::size_t kMaxPngTexts = std::size_t{32} << 20;

} // namespace orbitshade

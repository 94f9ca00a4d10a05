// SPDX-License-Identifier: MIT
// A rectangle of a picture's pixels: what a render job, a piece or a tile covers.
#pragma once

namespace orbitshade {

// In the picture's pixel coordinates.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelRect &, const PixelRect &) = default;
};

} // namespace orbitshade

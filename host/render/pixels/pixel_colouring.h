// SPDX-License-Identifier: MIT
// How the engine turns a row's samples into pixels of an RGB format. The
// output stage's colour plan is the colouring; the engine sees only this.
#pragma once

#include <cstdint>

#include "pixels/orbit_outputs.h"

namespace orbitshade {

// Pixels that had a NaN or an infinite sample.
struct PixelFaults {
  std::uint64_t nan = 0;
  std::uint64_t infinite = 0;
};

class PixelColouring {
public:
  virtual ~PixelColouring() = default;
  // Colours `pixels` pixels of `samples_per_pixel` samples each, taken in
  // the order a render sums them (pixel by pixel, each one's rows of
  // samples), into `out` in the RGB format of `depth` bits; returns the
  // end of what it wrote. Called from the pool's workers at once.
  virtual std::uint8_t *Colour(int depth, int samples_per_pixel, const OrbitOutputs *samples, int pixels,
                               std::uint8_t *out, PixelFaults &faults) const = 0;
};

} // namespace orbitshade

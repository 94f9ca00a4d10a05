// SPDX-License-Identifier: MIT
// Where a pixel's samples lie in the plane: the one formula every job and
// every single-orbit trace places its samples by.
#pragma once

#include <cstddef>

#include "description/scene.h"
#include "description/wide_double.h"

namespace orbitshade {

struct SampleGrid {
  double center_re, center_im;
  WideDouble wide_scale; // of a pixel, in the plane
  double scale;          // the same as a double
  int width, height, supersample;

  explicit SampleGrid(const View &v)
      : center_re(v.center.re.value()), center_im(v.center.im.value()),
        wide_scale(v.width / v.pixels_wide), scale(wide_scale.ToDouble()), width(v.pixels_wide),
        height(v.pixels_high), supersample(v.supersample) {}

  // Offsets from the centre; the point is the centre plus its offset, and
  // adding a negated offset rounds as subtracting it would.
  double OffRe(int px, int sx) const {
    return ((px + (sx + 0.5) / supersample) - width / 2.0) * scale;
  }
  double OffIm(int py, int sy) const {
    return -(((py + (sy + 0.5) / supersample) - height / 2.0) * scale);
  }
  double Re(int px, int sx) const { return center_re + OffRe(px, sx); }
  double Im(int py, int sy) const { return center_im + OffIm(py, sy); }
  // The offsets over 2^wide_scale.exponent(): the same products, rounded
  // alike, whatever the scale.
  double WideRe(int px, int sx) const {
    return ((px + (sx + 0.5) / supersample) - width / 2.0) * wide_scale.mantissa();
  }
  double WideIm(int py, int sy) const {
    return -(((py + (sy + 0.5) / supersample) - height / 2.0) * wide_scale.mantissa());
  }
};

// One row of pixels' samples as a job delivers them (pixel by pixel, each
// pixel's rows of samples, RowContext::GatherSamples) laid out as the
// `supersample` rows of the sample grid they cover: sample (sx, sy) of
// pixel x goes to column x * supersample + sx of row sy, so that over a
// picture it sits at (x * supersample + sx, y * supersample + sy).
template <class T> void SampleGridRows(const T *samples, int width, int supersample, T *rows) {
  const std::size_t s = static_cast<std::size_t>(supersample), row = static_cast<std::size_t>(width) * s;
  for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x)
    for (std::size_t sy = 0; sy < s; ++sy)
      for (std::size_t sx = 0; sx < s; ++sx)
        rows[sy * row + x * s + sx] = samples[(x * s + sy) * s + sx];
}

} // namespace orbitshade

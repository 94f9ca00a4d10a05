// SPDX-License-Identifier: MIT
// How the outputs of a pixel's samples become its colour: which outputs
// drive which channel, each channel's colour map, and the picture depth.
#pragma once

#include <cstdint>
#include <vector>

#include "output/colour_map.h"
#include "pixels/orbit_outputs.h"
#include "pixels/pixel_colouring.h"
#include "description/scene.h"

namespace orbitshade {

// One channel's place on the colour scale: its range, and the quantiles of
// an equalised scale.
struct ChannelScale {
  ValueRange range;
  std::vector<double> quantiles;
};

class ColourPlan final : public PixelColouring {
public:
  // One scale for a single channel, three for rgb.
  ColourPlan(const Scene &scene, std::vector<ChannelScale> scales);

  // Outputs that drive the colour: 1, or 3 for rgb.
  int channels() const { return static_cast<int>(maps_.size()); }
  double Value(int channel, const OrbitOutputs &o) const { return value_[channel](o); }
  const ColourMap &map(int channel) const { return maps_[static_cast<std::size_t>(channel)]; }
  std::vector<ValueRange> ranges() const;
  // ColourPixels with this plan.
  std::uint8_t *Colour(int depth, int samples_per_pixel, const OrbitOutputs *samples, int pixels,
                       std::uint8_t *out, PixelFaults &faults) const override;

private:
  double (*value_[3])(const OrbitOutputs &) = {};
  std::vector<ColourMap> maps_;
};

// Colours `pixels` pixels of `samples_per_pixel` samples each, taken in
// the order a render sums them (pixel by pixel, each one's rows of
// samples), into `out` in the RGB format of `depth` bits; returns the end
// of what it wrote. Every render colours through it, so that pixels
// coloured again from kept samples are the bytes a render gives.
std::uint8_t *ColourPixels(const ColourPlan &plan, int depth, int samples_per_pixel, const OrbitOutputs *samples,
                           int pixels, std::uint8_t *out, PixelFaults &faults);

// The number of outputs a channel choice colours with.
inline int ChannelCount(Channel channel) { return channel == Channel::kRgb ? 3 : 1; }

// The scales of a fixed range, for every channel.
std::vector<ChannelScale> FixedScales(const Scene &scene, ValueRange range);

// The scales the preview's outputs give: robust percentiles, and quantiles
// for an equalised scale.
std::vector<ChannelScale> ScalesFromSamples(const Scene &scene,
                                            const std::vector<OrbitOutputs> &samples);

Rgb ColourOf(std::uint32_t rrggbb);

} // namespace orbitshade

// SPDX-License-Identifier: MIT
// How the outputs of a pixel's samples become its colour: which outputs
// drive which channel, each channel's colour map, and the picture depth.
#pragma once

#include <vector>

#include "output/colour_map.h"
#include "engine/orbit_outputs.h"
#include "description/scene.h"

namespace orbitshade {

// One channel's place on the colour scale: its range, and the quantiles of
// an equalised scale.
struct ChannelScale {
  ValueRange range;
  std::vector<double> quantiles;
};

class ColourPlan {
public:
  // One scale for a single channel, three for rgb.
  ColourPlan(const Scene &scene, std::vector<ChannelScale> scales);

  // Outputs that drive the colour: 1, or 3 for rgb.
  int channels() const { return static_cast<int>(maps_.size()); }
  double Value(int channel, const OrbitOutputs &o) const { return value_[channel](o); }
  const ColourMap &map(int channel) const { return maps_[static_cast<std::size_t>(channel)]; }
  std::vector<ValueRange> ranges() const;

private:
  double (*value_[3])(const OrbitOutputs &) = {};
  std::vector<ColourMap> maps_;
};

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

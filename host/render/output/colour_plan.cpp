// SPDX-License-Identifier: MIT
#include "output/colour_plan.h"

#include <algorithm>
#include <cmath>

namespace orbitshade {

namespace {

// Turns orbit outputs into pixel bytes, in two stages. First the scales are made, one per colour
// channel, either from a fixed range or from sample outputs; a ColourPlan then pairs each scale's
// map with the function that picks its output. After that, ColourPixels reads the plan for each
// sample, averages the colours over each pixel and stores them as 8- or 16-bit RGB. The output
// pickers are chosen in one place, so a scale is measured on the same output it later colours.
constexpr int kEqualisationSteps = 1024;

double OutX(const OrbitOutputs &o) { return o.out_x; }
double OutY(const OrbitOutputs &o) { return o.out_y; }
double Total(const OrbitOutputs &o) { return o.total; }

using OutputOf = double (*)(const OrbitOutputs &);

// The outputs that drive each channel of a channel choice.
void OutputsFor(Channel channel, OutputOf (&value)[3]) {
  // A single-channel choice fills slot 0 alone; the other slots keep the null their owners
  // initialise them with.
  switch (channel) {
  case Channel::kRgb:
    value[0] = OutX;
    value[1] = OutY;
    value[2] = Total;
    break;
  case Channel::kOutX:
    value[0] = OutX;
    break;
  case Channel::kOutY:
    value[0] = OutY;
    break;
  case Channel::kTotal:
    value[0] = Total;
    break;
  }
}

// Bytes of one sample: 8 or 16 bits, big-endian.
void StoreSample(std::uint8_t *&out, double value, int depth) {
  // The clamp keeps the scaled value within its integer type. Halves round up: 0.5 at 8 bits is
  // 127.5, stored as 128.
  const double v = std::clamp(value, 0.0, 1.0);
  if (depth == 8) {
    *out++ = static_cast<std::uint8_t>(std::lround(v * 255.0));
  } else {
    const auto wide = static_cast<std::uint16_t>(std::lround(v * 65535.0));
    *out++ = static_cast<std::uint8_t>(wide >> 8);
    *out++ = static_cast<std::uint8_t>(wide & 0xFF);
  }
}

} // namespace

std::uint8_t *ColourPixels(const ColourPlan &plan, int depth, int samples_per_pixel, const OrbitOutputs *o,
                           int pixels, std::uint8_t *out, PixelFaults &faults) {
  const double per_pixel = samples_per_pixel;
  const bool single = plan.channels() == 1;
  for (int px = 0; px < pixels; ++px) {
    double r = 0, g = 0, b = 0;
    bool nan = false, infinite = false;
    for (int i = 0; i < samples_per_pixel; ++i, ++o) {
      // One output goes through the palette before averaging, so a pixel blends its samples'
      // colours, not their values.
      if (single) {
        const double v = plan.Value(0, *o);
        nan |= std::isnan(v);
        infinite |= std::isinf(v);
        const Rgb colour = plan.map(0).Map(v);
        r += colour.r;
        g += colour.g;
        b += colour.b;
      } else {
        double *sums[3] = {&r, &g, &b};
        // A non-finite value adds 0 yet still counts in the divisor: three samples at 1.0 and one
        // NaN give 0.75.
        for (int k = 0; k < 3; ++k) {
          const double v = plan.Value(k, *o);
          nan |= std::isnan(v);
          infinite |= std::isinf(v);
          *sums[k] += std::isfinite(v) ? plan.map(k).Position(v) : 0.0;
        }
      }
    }
    // Adds at most one per pixel, however many of its samples are faulty; a pixel with both kinds
    // counts in both.
    faults.nan += nan;
    faults.infinite += infinite;
    StoreSample(out, r / per_pixel, depth);
    StoreSample(out, g / per_pixel, depth);
    StoreSample(out, b / per_pixel, depth);
  }
  return out;
}

Rgb ColourOf(std::uint32_t v) {
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

// Needs as many scales as the channel choice has outputs: channels() counts the maps, and
// ColourPixels picks its branch by it.
ColourPlan::ColourPlan(const Scene &scene, std::vector<ChannelScale> scales) {
  const ColourSettings &c = scene.colour;
  OutputsFor(c.channel, value_);
  const bool single = ChannelCount(c.channel) == 1;
  for (ChannelScale &scale : scales)
    maps_.emplace_back(single ? Palette::FromOption(c.palette) : Palette::Builtin("grey"),
                       scale.range, c.cycles, ColourOf(c.nan_colour), ColourOf(c.inf_colour),
                       std::move(scale.quantiles));
}

std::vector<ValueRange> ColourPlan::ranges() const {
  std::vector<ValueRange> out;
  for (const ColourMap &m : maps_)
    out.push_back(m.range());
  return out;
}

std::vector<ChannelScale> FixedScales(const Scene &scene, ValueRange range) {
  return std::vector<ChannelScale>(static_cast<std::size_t>(ChannelCount(scene.colour.channel)),
                                   ChannelScale{range, {}});
}

std::vector<ChannelScale> ScalesFromSamples(const Scene &scene,
                                            const std::vector<OrbitOutputs> &samples) {
  const ColourSettings &c = scene.colour;
  OutputOf value[3] = {};
  OutputsFor(c.channel, value);
  std::vector<ChannelScale> scales(static_cast<std::size_t>(ChannelCount(c.channel)));
  // Reused for each channel; RobustRange takes its own copy, so the values are still in sample
  // order for Quantiles.
  std::vector<double> channel(samples.size());
  for (std::size_t k = 0; k < scales.size(); ++k) {
    std::transform(samples.begin(), samples.end(), channel.begin(), value[k]);
    ChannelScale &scale = scales[k];
    scale.range = RobustRange(channel, c.clip_low, c.clip_high);
    if (c.scale == ColourScale::kEqualize)
      scale.quantiles = Quantiles(channel, kEqualisationSteps);
  }
  return scales;
}

std::uint8_t *ColourPlan::Colour(int depth, int samples_per_pixel, const OrbitOutputs *samples, int pixels,
                                 std::uint8_t *out, PixelFaults &faults) const {
  return ColourPixels(*this, depth, samples_per_pixel, samples, pixels, out, faults);
}

} // namespace orbitshade

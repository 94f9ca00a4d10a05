// SPDX-License-Identifier: MIT
#include "presets.h"

namespace orbitshade {

namespace {

void WholeSet(RenderParameters &p) {
  p.spec.view.center = {-0.6, 0.0};
  p.spec.view.width = 3.0;
  p.spec.maxiter = 300;
  // Orbits that leave a radius of 2 at once would leave the corners black.
  p.spec.bailout = 8.0;
}

const Preset kPresets[] = {
    {"trapshade", "trapshade", -1,
     [](RenderParameters &p) {
       WholeSet(p);
       p.spec.inputs.epsilon = 0.05;
       p.spec.colour.palette = "fire";
     }},
    {"dimshade", "dimshade", -1,
     [](RenderParameters &p) {
       WholeSet(p);
       p.spec.colour.palette = "ocean";
     }},
    // Row 5's total is 12.5 pi for every orbit; its outputs carry the picture.
    {"dimshade-5", "dimshade", 5,
     [](RenderParameters &p) {
       WholeSet(p);
       p.spec.colour.palette = "ocean";
       p.spec.colour.channel = Channel::kOutX;
     }},
    {"dimshade-early", "dimshade-early", -1,
     [](RenderParameters &p) {
       WholeSet(p);
       p.spec.colour.palette = "twilight";
       p.spec.inputs.est_scale = 1.0;
     }},
    {"dimshade-early-5", "dimshade-early", 5,
     [](RenderParameters &p) {
       WholeSet(p);
       p.spec.colour.palette = "twilight";
       p.spec.colour.channel = Channel::kOutX;
     }},
};

} // namespace

std::span<const Preset> Presets() { return kPresets; }

const Preset *FindPreset(std::string_view library, int method) {
  const Preset *family = nullptr;
  for (const Preset &p : kPresets) {
    if (library != p.library)
      continue;
    if (p.method == method)
      return &p;
    if (p.method == -1)
      family = &p;
  }
  return family;
}

} // namespace orbitshade

// SPDX-License-Identifier: MIT
#include "description/scene.h"

#include <cmath>

#include "deep/reference_orbit.h"

namespace orbitshade {

namespace {

std::string Option(const char *name) { return std::string("--") + name; }

// The shortest text that reads back as the same double is not needed here:
// messages show what a user would type.
std::string Shown(double value) {
  if (std::isnan(value))
    return "nan";
  if (std::isinf(value))
    return value > 0 ? "inf" : "-inf";
  return std::to_string(value);
}

} // namespace

std::vector<Problem> Validate(const Scene &s) {
  std::vector<Problem> problems;
  auto fail = [&](ErrorKind kind, std::string message) {
    problems.push_back({kind, std::move(message)});
  };
  auto finite = [&](const char *name, double value) {
    if (!std::isfinite(value))
      fail(ErrorKind::kBadNumber, Option(name) + ": " + Shown(value) + " is not a finite number");
  };
  auto positive = [&](const char *name, double value) {
    if (!std::isfinite(value))
      finite(name, value);
    else if (!(value > 0))
      fail(ErrorKind::kBadNumber, Option(name) + " must be positive");
  };

  finite("julia", s.map.julia_c.re);
  finite("julia", s.map.julia_c.im);
  finite("center", s.view.center.re.value());
  finite("center", s.view.center.im.value());
  finite("seed-point", s.inputs.seed_point.re);
  finite("seed-point", s.inputs.seed_point.im);
  finite("epsilon", s.inputs.epsilon);
  finite("est-scale", s.inputs.est_scale);
  finite("clip-low", s.colour.clip_low);
  finite("clip-high", s.colour.clip_high);
  positive("view-width", s.view.width);
  positive("bailout", s.bailout);
  if (s.colour.range) {
    finite("range", s.colour.range->low);
    finite("range", s.colour.range->high);
    if (std::isfinite(s.colour.range->low) && std::isfinite(s.colour.range->high) &&
        !(s.colour.range->high > s.colour.range->low))
      fail(ErrorKind::kBadNumber, "--range: HIGH must be above LOW");
  }
  const ColourSettings &c = s.colour;
  if (std::isfinite(c.clip_low) && std::isfinite(c.clip_high) &&
      !(c.clip_low >= 0 && c.clip_low < c.clip_high && c.clip_high <= 100))
    fail(ErrorKind::kBadNumber, "--clip-low and --clip-high must satisfy 0 <= low < high <= 100");

  const View &v = s.view;
  if (v.pixels_wide < 1 || v.pixels_high < 1 || v.pixels_wide > kMaxDimension ||
      v.pixels_high > kMaxDimension)
    fail(ErrorKind::kBadSize, "picture size " + std::to_string(v.pixels_wide) + "x" +
                                  std::to_string(v.pixels_high) + " is outside 1 to " +
                                  std::to_string(kMaxDimension) + " on each side");
  if (v.supersample < 1 || v.supersample > kMaxSupersample)
    fail(ErrorKind::kBadSize, "--supersample must be 1 to " + std::to_string(kMaxSupersample));
  if (s.maxiter < 1 || s.maxiter > kMaxIterations)
    fail(ErrorKind::kBadNumber, "--maxiter must be 1 to " + std::to_string(kMaxIterations));
  if (c.preview < 16 || c.preview > 4096)
    fail(ErrorKind::kBadSize, "--preview must be 16 to 4096");
  if (c.cycles < 1 || c.cycles > 1000)
    fail(ErrorKind::kBadNumber, "--cycles must be 1 to 1000");
  if (s.map.power < 3 || s.map.power > 8)
    fail(ErrorKind::kBadNumber, "--power must be 3 to 8");
  if (s.depth != 8 && s.depth != 16)
    fail(ErrorKind::kUsage, "--depth must be 8 or 16");
  if (c.nan_colour > 0xffffff || c.inf_colour > 0xffffff)
    fail(ErrorKind::kUsage, "--nan-colour and --inf-colour are RRGGBB");
  // The precision limit, once the view itself is sound.
  if (problems.empty()) {
    const PathChoice choice = ChooseOrbitPath(s);
    if (choice.refusal)
      problems.push_back(*choice.refusal);
  }
  return problems;
}

void CheckValid(const Scene &scene) {
  const std::vector<Problem> problems = Validate(scene);
  if (!problems.empty())
    throw RenderError(problems.front().kind, problems.front().message);
}

} // namespace orbitshade

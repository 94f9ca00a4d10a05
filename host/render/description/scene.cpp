// SPDX-License-Identifier: MIT
#include "description/scene.h"

#include <cmath>

#include "description/orbit_path.h"
#include "description/sample_spacing.h"

namespace orbitshade {

namespace {

// Messages show what a user would type, not the shortest exact text.
std::string Shown(double value) {
  // std::to_string may print a NaN with a sign, as -nan.
  if (std::isnan(value))
    return "nan";
  if (std::isinf(value))
    return value > 0 ? "inf" : "-inf";
  return std::to_string(value);
}

std::string Range(long long low, long long high) {
  return "must be " + std::to_string(low) + " to " + std::to_string(high);
}

} // namespace

// Collects the problems instead of stopping at the first. CheckValid throws the front one, so the
// order of the checks decides which message a user sees.
std::vector<Problem> Validate(const Scene &s) {
  std::vector<Problem> problems;
  auto fail = [&](ErrorKind kind, const char *key, std::string message) {
    problems.push_back({kind, key, std::move(message)});
  };
  auto finite = [&](const char *key, double value) {
    if (!std::isfinite(value))
      fail(ErrorKind::kBadValue, key, Shown(value) + " is not a finite number");
  };
  auto positive = [&](const char *key, double value) {
    // An infinite value is reported as not finite here; the test against 0 alone would let it
    // pass.
    if (!std::isfinite(value))
      finite(key, value);
    else if (!(value > 0))
      fail(ErrorKind::kBadValue, key, "must be positive");
  };
  auto within = [&](const char *key, long long value, long long low, long long high) {
    if (value < low || value > high)
      fail(ErrorKind::kBadValue, key, Range(low, high) + ", not " + std::to_string(value));
  };

  finite("julia", s.map.julia_c.re);
  finite("julia", s.map.julia_c.im);
  // A centre keeps the text it was given: the message quotes it.
  for (const Decimal *coordinate : {&s.view.center.re, &s.view.center.im})
    if (!std::isfinite(coordinate->value())) {
      const std::string &text = coordinate->text();
      // Only the first 40 characters are quoted, since the text of a centre can be very long.
      fail(ErrorKind::kBadValue, "center",
           "'" + text.substr(0, 40) + (text.size() > 40 ? "...'" : "'") + " is larger than a double holds (1.8e308)");
    }
  finite("seed-point", s.inputs.seed_point.re);
  finite("seed-point", s.inputs.seed_point.im);
  finite("epsilon", s.inputs.epsilon);
  finite("est-scale", s.inputs.est_scale);
  finite("clip-low", s.colour.clip_low);
  finite("clip-high", s.colour.clip_high);
  // Compared as a WideDouble, because a width such as 1e-400 is positive yet turns to 0 as a
  // double and would be refused as not positive. The negated test also catches NaN, and the helper
  // then picks the message.
  if (!(s.view.width > 0.0) || !std::isfinite(s.view.width.ToDouble()))
    positive("view-width", s.view.width.ToDouble());
  else if (s.view.width < kMinViewWidth)
    fail(ErrorKind::kBadValue, "view-width",
         s.view.width.Text() + " is narrower than the deepest view, " + kMinViewWidth.Text());
  positive("bailout", s.bailout);
  // Past that, its square is no double, and no orbit ever escapes.
  if (std::isfinite(s.bailout) && !std::isfinite(s.bailout * s.bailout))
    fail(ErrorKind::kBadValue, "bailout", "must be at most 1.3e154, whose square is still a number");
  if (s.colour.range) {
    finite("range", s.colour.range->low);
    finite("range", s.colour.range->high);
    // Skipped when an end is not finite, which has been reported already. Equal ends are refused,
    // since such a range has no extent.
    if (std::isfinite(s.colour.range->low) && std::isfinite(s.colour.range->high) &&
        !(s.colour.range->high > s.colour.range->low))
      fail(ErrorKind::kBadValue, "range", "HIGH must be above LOW");
  }
  const ColourSettings &c = s.colour;
  // Equal percentiles fail, as 50 and 50 do, while 0 and 100 pass. The message names both keys,
  // but the problem is filed under clip-low.
  if (std::isfinite(c.clip_low) && std::isfinite(c.clip_high) &&
      !(c.clip_low >= 0 && c.clip_low < c.clip_high && c.clip_high <= 100))
    fail(ErrorKind::kBadValue, "clip-low", "{clip-low} and {clip-high} must satisfy 0 <= low < high <= 100");

  const View &v = s.view;
  within("width", v.pixels_wide, 1, kMaxDimension);
  within("height", v.pixels_high, 1, kMaxDimension);
  within("supersample", v.supersample, 1, kMaxSupersample);
  // With an automatic limit the number is not used yet, so it is not judged.
  if (!s.maxiter_auto)
    within("maxiter", s.maxiter, 1, kMaxIterations);
  within("preview", c.preview, kMinPreview, kMaxPreview);
  within("cycles", c.cycles, 1, kMaxCycles);
  within("power", s.map.power, kMinMultibrotPower, kMaxMultibrotPower);
  if (s.depth != 8 && s.depth != 16)
    fail(ErrorKind::kBadValue, "depth", "must be 8 or 16, not " + std::to_string(s.depth));
  // A larger value has bits beyond the 24 that RRGGBB holds.
  if (c.nan_colour > 0xffffff)
    fail(ErrorKind::kBadValue, "nan-colour", "is not RRGGBB");
  if (c.inf_colour > 0xffffff)
    fail(ErrorKind::kBadValue, "inf-colour", "is not RRGGBB");
  // The precision limit, once the view itself is sound.
  if (problems.empty()) {
    // Reached only when the checks above found nothing, so the choice sees a positive, finite
    // width and pixel counts of at least 1. A refusal is therefore the only entry in the list when
    // it appears.
    const PathChoice choice = ChooseOrbitPath(s);
    if (choice.refusal)
      problems.push_back(*choice.refusal);
  }
  return problems;
}

void CheckValid(const Scene &scene) {
  const std::vector<Problem> problems = Validate(scene);
  if (!problems.empty())
    throw problems.front().Error();
}

} // namespace orbitshade

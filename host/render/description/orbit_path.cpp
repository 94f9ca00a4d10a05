// SPDX-License-Identifier: MIT
#include "description/orbit_path.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "description/sample_spacing.h"

namespace orbitshade {

namespace {

// %.3g serves values a normal double can hold; the rest are rebuilt from their decimal logarithm,
// since converting them would lose them. A Log10 of -400.3 splits into power -401 and mantissa
// 10^0.7, and shows as "5.01e-401".
std::string Shown(const WideDouble &value) {
  char buffer[32];
  if (value.IsNormalDouble()) {
    std::snprintf(buffer, sizeof buffer, "%.3g", value.ToDouble());
    return buffer;
  }
  // Three digits of the mantissa in tens, as %.3g gives them.
  const double log10 = value.Log10();
  double power = std::floor(log10);
  double mantissa = std::round(std::pow(10.0, log10 - power) * 100) / 100;
  // Rounding can lift a mantissa such as 9.996 to 10, which would show as "10e-401"; one decade
  // moves into the power to give "1e-400".
  if (mantissa >= 10) {
    mantissa /= 10;
    power += 1;
  }
  std::snprintf(buffer, sizeof buffer, "%.3ge%.0f", std::copysign(mantissa, value.mantissa()), power);
  return buffer;
}

const char *MapName(const PointMap &map) { return NameOfMap(map.family, map.julia); }

// "mandelbrot, julia, multibrot and multibrot-julia"
std::string PerturbableMaps() {
  std::vector<std::string> names;
  for (const NamedMap &m : kMapNames)
    if (m.perturbable)
      names.push_back(m.name);
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i)
    list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return list;
}

} // namespace

// A family and form with no row in kMapNames counts as having no formula.
bool HasPerturbation(const PointMap &map) {
  for (const NamedMap &m : kMapNames)
    if (m.family == map.family && m.julia == map.julia)
      return m.perturbable;
  return false;
}

// The order of the tests decides: a demand that cannot be met, then perturbation, then plain
// doubles, then the imprecise picture, and last the refusal.
PathChoice ChooseOrbitPath(const Scene &scene) {
  PathChoice choice;
  const WideDouble spacing = SampleSpacing(scene.view);
  const double magnitude = CentreMagnitude(scene.view);
  const double plain_limit = kPlainRelativeSpacing * magnitude;
  const bool plain_suffices = PlainDoublesResolve(spacing, magnitude);
  const bool perturbable = HasPerturbation(scene.map);
  auto refuse = [&](std::string message) {
    choice.refusal = Problem{ErrorKind::kImprecise, "view-width", std::move(message)};
  };
  const std::string plain_reason = "the sample spacing " + Shown(spacing) +
                                   " is below what doubles resolve at this centre (" +
                                   Shown(plain_limit) + ")";

  // Tested before the spacing, so an explicit "on" for such a map is a usage error even where
  // plain doubles would do or imprecise pictures are allowed.
  if (scene.perturbation == Perturbation::kOn && !perturbable) {
    choice.refusal =
        Problem{ErrorKind::kUsage, "perturbation",
                std::string("on: the ") + MapName(scene.map) +
                    " map has no perturbation (" + PerturbableMaps() + " have)"};
    return choice;
  }
  // "On" perturbs wide views too; auto does so just when plain doubles fall short.
  const bool perturb = scene.perturbation == Perturbation::kOn ||
                       (scene.perturbation == Perturbation::kAuto && !plain_suffices && perturbable);
  if (perturb) {
    choice.path = OrbitPath::kPerturbed;
    return choice;
  }
  if (plain_suffices)
    return choice;
  // Reached when plain doubles fall short and perturbation is off or the map has none.
  if (scene.allow_imprecise) {
    choice.imprecise = true;
    return choice;
  }
  if (scene.perturbation == Perturbation::kOff)
    refuse(plain_reason + " and {perturbation} is off; use auto, or give {allow-imprecise}");
  else
    refuse(plain_reason + ", and the " + MapName(scene.map) +
           " map has no perturbation; widen the view, or give {allow-imprecise}");
  return choice;
}

} // namespace orbitshade

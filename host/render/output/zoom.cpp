// SPDX-License-Identifier: MIT
#include "output/zoom.h"

#include <mpfr.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "description/sample_spacing.h"

namespace orbitshade {

namespace {

// `near + (far - near) * share`, to `digits` after the point. Measured from
// the narrower view's centre the offset is a modest multiple of the frame's
// width, so a double carries it while the share is a double; only the
// difference of the two centres and the sum need more digits than a double
// has. A share below the doubles scales the difference in MPFR.
Decimal Between(const Decimal &near, const Decimal &far, const WideDouble &share, mpfr_prec_t bits,
                int digits) {
  mpfr_t a, b;
  mpfr_init2(a, bits);
  mpfr_init2(b, bits);
  mpfr_set_str(a, near.text().c_str(), 10, MPFR_RNDN);
  mpfr_set_str(b, far.text().c_str(), 10, MPFR_RNDN);
  mpfr_sub(b, b, a, MPFR_RNDN);
  const double difference = mpfr_get_d(b, MPFR_RNDN);
  const double offset = difference * share.ToDouble();
  if (share.IsNormalDouble() && (difference == 0.0 || std::isnormal(offset))) {
    mpfr_add_d(a, a, offset, MPFR_RNDN);
  } else {
    mpfr_mul_d(b, b, share.mantissa(), MPFR_RNDN);
    mpfr_mul_2si(b, b, static_cast<long>(share.exponent()), MPFR_RNDN);
    mpfr_add(a, a, b, MPFR_RNDN);
  }
  char *printed = nullptr;
  mpfr_asprintf(&printed, "%.*Rf", digits, a);
  std::string text(printed);
  mpfr_free_str(printed);
  mpfr_clear(a);
  mpfr_clear(b);
  if (text.find('.') != std::string::npos) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.')
      text.pop_back();
  }
  if (text == "-0")
    text = "0";
  return *Decimal::Parse(text);
}

// w0 (w1 / w0)^t: in doubles while they hold both widths and their ratio,
// as zooms always had it; beyond, from the ratio's logarithm, which keeps
// the factor from frame to frame the same across the doubles' end.
WideDouble Geometric(const WideDouble &w0, const WideDouble &w1, double t) {
  const WideDouble ratio = w1 / w0;
  if (w0.IsNormalDouble() && w1.IsNormalDouble() && ratio.IsNormalDouble())
    return w0.ToDouble() * std::pow(ratio.ToDouble(), t);
  return w0 * WideDouble::Exp2(t * ratio.Log2());
}

} // namespace

Scene ZoomFrame(const Scene &from, const Scene &to, const ZoomSettings &zoom,
                     int frame) {
  Scene scene = from;
  if (frame <= 0 || zoom.frames <= 1)
    return scene;
  const bool last = frame >= zoom.frames - 1;
  const double t = last ? 1.0 : static_cast<double>(frame) / (zoom.frames - 1);
  const WideDouble w0 = from.view.width, w1 = to.view.width;
  const WideDouble width = last ? w1 : Geometric(w0, w1, t);
  // How far the centre has come: the share of the width change so far, so
  // that the end view's centre keeps its place as the view closes in on it.
  const double s = last ? 1.0 : w0 == w1 ? t : ((w0 - width) / (w0 - w1)).ToDouble();
  const Complex c0 = from.view.center.Rounded(), c1 = to.view.center.Rounded();
  scene.view.width = width;
  if (zoom.grow_iterations)
    scene.maxiter = last ? to.maxiter
                        : static_cast<int>(std::lround(from.maxiter + (to.maxiter - from.maxiter) * t));
  if (last) {
    scene.view.center = to.view.center;
    return scene;
  }
  // Where doubles resolve the frame, its centre moves in doubles.
  const WideDouble spacing = SampleSpacing(scene.view);
  const double magnitude = std::max({1.0, std::fabs(c0.re), std::fabs(c0.im), std::fabs(c1.re), std::fabs(c1.im)});
  if (PlainDoublesResolve(spacing, magnitude)) {
    scene.view.center = PlanePoint(Complex{c0.re + (c1.re - c0.re) * s, c0.im + (c1.im - c0.im) * s});
    return scene;
  }
  // Deeper, from the narrower view's centre, in as many digits as the
  // sample spacing needs and a few more.
  const bool inward = w1 <= w0;
  const PlanePoint &near = inward ? to.view.center : from.view.center;
  const PlanePoint &far = inward ? from.view.center : to.view.center;
  const WideDouble share = w0 == w1 ? WideDouble(t) : inward ? (width - w1) / (w0 - w1) : (width - w0) / (w1 - w0);
  const auto bits = static_cast<mpfr_prec_t>(std::ceil((magnitude / spacing).Log2())) + 64;
  const int whole = static_cast<int>(std::log10(magnitude)) + 1;
  const int digits = std::min(static_cast<int>(std::ceil(-spacing.Log10())) + 4,
                              static_cast<int>(kMaxDecimalDigits) - whole);
  scene.view.center = PlanePoint(Between(near.re, far.re, share, bits, digits),
                                 Between(near.im, far.im, share, bits, digits));
  return scene;
}

} // namespace orbitshade

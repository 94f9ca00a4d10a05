// SPDX-License-Identifier: MIT
#include "deep/reference_orbit.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <mpfr.h>

#include "render_error.h"

namespace orbitshade {

namespace {

const char *MapName(const PointMap &map) { return NameOfMap(map.family, map.julia); }

// A complex number of MPFR reals, all at one precision.
class BigComplex {
public:
  explicit BigComplex(mpfr_prec_t bits) {
    mpfr_init2(re, bits);
    mpfr_init2(im, bits);
    // mpfr_init2 leaves a NaN. The zero matters: PlaceCentre leaves z untouched outside the Julia
    // form, and the Julia rebase orbit starts from a fresh value.
    mpfr_set_zero(re, 1);
    mpfr_set_zero(im, 1);
  }
  ~BigComplex() {
    mpfr_clear(re);
    mpfr_clear(im);
  }
  // A copy would share the MPFR digit memory, and both destructors would free it.
  BigComplex(const BigComplex &) = delete;
  BigComplex &operator=(const BigComplex &) = delete;
  mpfr_t re, im;
};

// The loop with wide differences folds a difference S w beside a
// reference part X by X / S, 1/S a double of at most 2^1000, and w, |w|
// under 2^128: a part not 0 but below this may be as small as such a
// difference, and its double, if not 0, is not it times 2^1000. Parts that
// are exactly 0, on an axis the orbit keeps to, fold exactly.
constexpr double kLeastFoldPart = 0x1p-872;

// Iterates the map, z -> z^power + c with z first folded (the Burning Ship)
// or conjugated (the Tricorn), storing each point rounded to doubles into
// `out` if given, until it escapes or `maxiter` steps are done; returns the
// last index. `near_fold`, if given, is set where a stored part is not 0
// yet below kLeastFoldPart.
int Iterate(BigComplex &z, const BigComplex &c, const PointMap &map, int maxiter,
            double bailout_squared, mpfr_prec_t bits, std::vector<double> *out,
            const std::stop_token &cancel, ProgressObserver *progress,
            bool *near_fold = nullptr) {
  const int power = DegreeOf(map);
  const MapTwist twist = TwistOf(map.family);
  BigComplex p(bits), t(bits);
  mpfr_t a, b;
  mpfr_inits2(bits, a, b, static_cast<mpfr_ptr>(nullptr));
  const int stride = ReferenceStride(power);
  if (out != nullptr) {
    out->clear();
    out->reserve(static_cast<std::size_t>(stride) * (static_cast<std::size_t>(maxiter) + 1));
  }
  auto store = [&] {
    const double x = mpfr_get_d(z.re, MPFR_RNDN);
    const double y = mpfr_get_d(z.im, MPFR_RNDN);
    if (near_fold != nullptr &&
        ((!mpfr_zero_p(z.re) && std::fabs(x) < kLeastFoldPart) ||
         (!mpfr_zero_p(z.im) && std::fabs(y) < kLeastFoldPart)))
      *near_fold = true;
    if (out != nullptr) {
      out->push_back(x);
      out->push_back(y);
      if (stride == 4) {
        out->push_back(2.0 * x);
        out->push_back(2.0 * y);
      }
    }
    return x * x + y * y > bailout_squared;
  };
  store();
  int n = 0;
  while (n < maxiter) {
    if ((n & 1023) == 0) {
      if (cancel.stop_requested()) {
        mpfr_clears(a, b, static_cast<mpfr_ptr>(nullptr));
        throw RenderError(ErrorKind::kCancelled, "the render was cancelled");
      }
      if (progress != nullptr && n > 0)
        progress->OnProgress(Phase::kReference, n, maxiter);
    }
    // The fold or the conjugate, exact; then p = z^power by repeated
    // products, whose order of rounding is immaterial at this precision.
    if (twist == MapTwist::kFold) {
      mpfr_abs(z.re, z.re, MPFR_RNDN);
      mpfr_abs(z.im, z.im, MPFR_RNDN);
    } else if (twist == MapTwist::kConjugate) {
      mpfr_neg(z.im, z.im, MPFR_RNDN);
    }
    mpfr_set(p.re, z.re, MPFR_RNDN);
    mpfr_set(p.im, z.im, MPFR_RNDN);
    for (int k = 1; k < power; ++k) {
      mpfr_mul(a, p.re, z.re, MPFR_RNDN);
      mpfr_mul(b, p.im, z.im, MPFR_RNDN);
      mpfr_sub(t.re, a, b, MPFR_RNDN);
      mpfr_mul(a, p.re, z.im, MPFR_RNDN);
      mpfr_mul(b, p.im, z.re, MPFR_RNDN);
      mpfr_add(t.im, a, b, MPFR_RNDN);
      mpfr_swap(p.re, t.re);
      mpfr_swap(p.im, t.im);
    }
    mpfr_add(z.re, p.re, c.re, MPFR_RNDN);
    mpfr_add(z.im, p.im, c.im, MPFR_RNDN);
    ++n;
    if (store())
      break;
  }
  mpfr_clears(a, b, static_cast<mpfr_ptr>(nullptr));
  if (progress != nullptr)
    progress->OnProgress(Phase::kReference, maxiter, maxiter);
  return n;
}

// Reads the text rather than the double, which would drop the digits that place a deep centre.
void SetDecimal(mpfr_t target, const Decimal &value) {
  if (mpfr_set_str(target, value.text().c_str(), 10, MPFR_RNDN) != 0)
    mpfr_set_d(target, value.value(), MPFR_RNDN); // validated text always reads
}

// Keeps unsupported maps away from DegreeOf, which would answer 2 for them.
void RequirePerturbation(const PointMap &map) {
  if (!HasPerturbation(map))
    throw RenderError(ErrorKind::kUsage, std::string("the ") + MapName(map) + " map has no perturbation");
}

// Starts an orbit at the view's centre: the centre is z in the Julia form,
// c its constant; else the centre is c and z stays 0. Returns the one that
// holds the centre.
BigComplex &PlaceCentre(const Scene &scene, BigComplex &z, BigComplex &c) {
  BigComplex &point = scene.map.julia ? z : c;
  SetDecimal(point.re, scene.view.center.re);
  SetDecimal(point.im, scene.view.center.im);
  if (scene.map.julia) {
    // The constant is a double and the precision is at least 64 bits, so it is stored exactly.
    mpfr_set_d(c.re, scene.map.julia_c.re, MPFR_RNDN);
    mpfr_set_d(c.im, scene.map.julia_c.im, MPFR_RNDN);
  }
  return point;
}

} // namespace

int ReferencePrecision(const Scene &scene) {
  // The bits that tell neighbouring samples apart at this magnitude, and a
  // margin for the rounding the orbit amplifies.
  const double bits = (CentreMagnitude(scene.view) / SampleSpacing(scene.view)).Log2();
  // At magnitude 1 and spacing 2^-100 this gives 100 + 64 = 164 bits; a spacing above the
  // magnitude makes the logarithm negative, and the floor of 64 holds.
  return std::max(64, static_cast<int>(std::ceil(bits)) + 64);
}

std::string ReferenceOrbitKey(const Scene &scene) {
  // Doubles as their shortest round trip, which keeps them bit for bit (a
  // zero's sign too); the centre as its text, which is what MPFR reads.
  auto number = [](double value) {
    char buffer[32];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  };
  const PointMap &map = scene.map;
  std::string key = MapName(map);
  if (map.family == MapFamily::kMultibrot)
    key += " power=" + std::to_string(map.power);
  if (map.julia)
    key += " c=" + number(map.julia_c.re) + "," + number(map.julia_c.im);
  // The view's size enters only through the precision, so views of nearby widths around one centre
  // can share a key. Equal centres written differently, such as 0.5 and 0.50, get different keys.
  key += " maxiter=" + std::to_string(scene.maxiter) + " bailout=" + number(scene.bailout) +
         " bits=" + std::to_string(ReferencePrecision(scene)) + " centre=" +
         scene.view.center.re.text() + "," + scene.view.center.im.text();
  return key;
}

// Counts every orbit at full length, an upper bound when one escapes early. A Mandelbrot scene
// with maxiter 1000000 gives 1000001 * 4 * 8 = 32000032 bytes, a Julia scene twice that. The
// arithmetic is in doubles, so it cannot overflow an int.
double ReferenceOrbitBytes(const Scene &scene) {
  const double orbits = scene.map.julia ? 2.0 : 1.0;
  return orbits * (scene.maxiter + 1.0) * ReferenceStride(DegreeOf(scene.map)) * sizeof(double);
}

std::shared_ptr<const ReferenceOrbit> ComputeReferenceOrbit(const Scene &scene, std::stop_token cancel,
                                                            ProgressObserver *progress) {
  RequirePerturbation(scene.map);
  const auto start = std::chrono::steady_clock::now();
  auto orbit = std::make_shared<ReferenceOrbit>();
  const int bits = ReferencePrecision(scene);
  orbit->precision_bits = bits;
  orbit->stride = ReferenceStride(DegreeOf(scene.map));
  const double bailout_squared = scene.bailout * scene.bailout;

  BigComplex z(bits), c(bits);
  PlaceCentre(scene, z, c);
  bool near_fold = false;
  bool *const fold_check =
      scene.map.family == MapFamily::kBurningShip && WideDifferences(scene.view) ? &near_fold : nullptr;
  orbit->main_length = Iterate(z, c, scene.map, scene.maxiter, bailout_squared, bits, &orbit->main,
                               cancel, progress, fold_check);
  if (scene.map.julia) {
    BigComplex zero(bits);
    orbit->rebase_is_main = false;
    orbit->rebase_length = Iterate(zero, c, scene.map, scene.maxiter, bailout_squared, bits,
                                   &orbit->rebase_orbit, cancel, progress, fold_check);
  }
  if (near_fold)
    throw RenderError(ErrorKind::kImprecise, "view-width",
                      "is too narrow here for the burning-ship map: its reference orbit passes "
                      "within 2^-872 of an axis without meeting it, and differences this small "
                      "could cross the fold there; centre the view on the axis, or farther from it");
  orbit->seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return orbit;
}

int EscapeIteration(const Scene &scene, const WideDouble &offset_re, const WideDouble &offset_im, int limit,
                    std::stop_token cancel) {
  RequirePerturbation(scene.map);
  const int bits = ReferencePrecision(scene);
  BigComplex z(bits), c(bits);
  BigComplex &point = PlaceCentre(scene, z, c);
  // mantissa * 2^exponent is exact at any precision of 53 bits or more, so
  // the sum rounds once, as adding the offset as a double did.
  mpfr_t offset;
  mpfr_init2(offset, 64);
  for (auto [target, part] : {std::pair{point.re, &offset_re}, std::pair{point.im, &offset_im}}) {
    mpfr_set_d(offset, part->mantissa(), MPFR_RNDN);
    mpfr_mul_2si(offset, offset, static_cast<long>(part->exponent()), MPFR_RNDN);
    mpfr_add(target, target, offset, MPFR_RNDN);
  }
  mpfr_clear(offset);
  return Iterate(z, c, scene.map, limit, scene.bailout * scene.bailout, bits, nullptr, cancel,
                 nullptr);
}

} // namespace orbitshade

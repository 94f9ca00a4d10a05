// SPDX-License-Identifier: MIT
// Deep views: escape counts of the perturbed loop against each pixel iterated
// directly in MPFR, agreement with plain doubles where those suffice, the
// same bytes for any number of workers, decimal centres kept digit for
// digit, zooms whose frames stay exact at any depth, and which views are
// refused for precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <mpfr.h>

#include "command.h"
#include "deep_views.h"
#include "engine/engine_pool.h"
#include "loop_builds.h"
#include "engine/point_maps.h"
#include "description/parameters.h"
#include "session/picture.h"
#include "plugins.h"
#include "deep/reference_orbit.h"
#include "output/zoom.h"

namespace orbitshade {
namespace {

namespace fs = std::filesystem;
using testing::kMisiurewiczIm;
using testing::kMisiurewiczRe;
using testing::LoopBuildsHere;
using testing::PluginPath;

// Repelling fixed points of z^2 + c and z^3 + c for c = (-0.8, 0.156) as
// doubles: points of those Julia sets.
const char kJulia2Re[] =
    "1.527503118643534632274607931351916169475312417511732493905728256658568636525695786020421879";
const char kJulia2Im[] =
    "-0.075912178352287865376456865868742942799734402525730952654506243139459159550421806597174420";
const char kJulia3Re[] =
    "1.277183621013489953551076811440414325942618347815118763857086252353230645497644841769423166";
const char kJulia3Im[] =
    "-0.040082349592103999769801396422175561867960629295768450045042701888464169764962346927025828";

// sqrt(w - 1), w a primitive cube root of 1: a Misiurewicz point of the
// Multibrot set of degree 3, whose critical orbit lands on a repelling fixed
// point at its second step.
const char kMultibrot3Re[] =
    "0.34062501931660664019439424403783088897721010254912530311970263261451737734879523436309889";
const char kMultibrot3Im[] =
    "1.27122987841870623913561299102106497672841432822677767821367914369348079134474419691467671";

Scene DeepView(const char *re, const char *im, WideDouble width, int maxiter) {
  Scene s = testing::DeepScene(re, im, width, maxiter, 24, 16);
  s.inputs.method = 0; // the recorder's count
  s.map.julia_c = {-0.8, 0.156};
  return s;
}

struct Orbit {
  int count;
  double x, y; // the last point
};

// Escape counts and last points of every pixel, as the recorder reports them.
std::vector<Orbit> Orbits(EnginePool &pool, const Scene &scene) {
  Scene recorded = scene;
  recorded.inputs.method = 2;
  const View &v = scene.view;
  MemorySink sink(PixelFormat::kOutputs, v.pixels_wide, v.pixels_high);
  pool.Run({PluginPath("recorder"), &recorded, {0, 0, v.pixels_wide, v.pixels_high},
            PixelFormat::kOutputs, nullptr},
           sink);
  std::vector<Orbit> orbits;
  for (int y = 0; y < v.pixels_high; ++y)
    for (int x = 0; x < v.pixels_wide; ++x) {
      const OrbitOutputs o = sink.Outputs(x, y);
      orbits.push_back({static_cast<int>(o.total), o.out_x, o.out_y});
    }
  return orbits;
}

std::vector<int> Counts(EnginePool &pool, const Scene &scene) {
  std::vector<int> counts;
  for (const Orbit &o : Orbits(pool, scene))
    counts.push_back(o.count);
  return counts;
}

void SetWide(mpfr_t target, const WideDouble &value) {
  mpfr_set_d(target, value.mantissa(), MPFR_RNDN);
  mpfr_mul_2si(target, target, static_cast<long>(value.exponent()), MPFR_RNDN);
}

// The orbit of the sample the view puts at pixel (px, py): its centre as
// decimal text plus the offset the sample grid gives it (the offset in
// pixels times the scale's mantissa, as a double, times the scale's power
// of 2), iterated in MPFR with no doubles in the orbit. It starts at `bits`
// and sheds what the orbit no longer needs: a rounding at step n reaches
// the last point multiplied by about w_N / w_n, w the derivative of the
// orbit by its start (c, or z for Julia), so at 2^-bits |w_n| the roundings
// all end up near 2^-bits |w_N|, as at the start. Deep views cost a
// fraction of a fixed precision that way.
Orbit DirectOrbit(const Scene &scene, int px, int py, mpfr_prec_t bits) {
  const View &v = scene.view;
  const WideDouble scale = v.width / v.pixels_wide;
  const WideDouble off_re =
      WideDouble::Scaled(((px + 0.5) - v.pixels_wide / 2.0) * scale.mantissa(), scale.exponent());
  const WideDouble off_im =
      WideDouble::Scaled(-(((py + 0.5) - v.pixels_high / 2.0) * scale.mantissa()), scale.exponent());
  mpfr_t pr, pi, zr, zi, cr, ci, ar, ai, t, u, nr;
  mpfr_inits2(bits, pr, pi, zr, zi, cr, ci, ar, ai, t, u, nr, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_str(pr, v.center.re.text().c_str(), 10, MPFR_RNDN);
  mpfr_set_str(pi, v.center.im.text().c_str(), 10, MPFR_RNDN);
  SetWide(t, off_re);
  mpfr_add(pr, pr, t, MPFR_RNDN);
  SetWide(t, off_im);
  mpfr_add(pi, pi, t, MPFR_RNDN);
  if (scene.map.julia) {
    mpfr_set(zr, pr, MPFR_RNDN);
    mpfr_set(zi, pi, MPFR_RNDN);
    mpfr_set_d(cr, scene.map.julia_c.re, MPFR_RNDN);
    mpfr_set_d(ci, scene.map.julia_c.im, MPFR_RNDN);
  } else {
    mpfr_set_zero(zr, 1);
    mpfr_set_zero(zi, 1);
    mpfr_set(cr, pr, MPFR_RNDN);
    mpfr_set(ci, pi, MPFR_RNDN);
  }
  const int power = scene.map.family == MapFamily::kMultibrot ? scene.map.power : 2;
  WideDouble wr = scene.map.julia ? 1.0 : 0.0, wi = 0.0; // the derivative
  mpfr_prec_t precision = bits;
  double x = mpfr_get_d(zr, MPFR_RNDN), y = mpfr_get_d(zi, MPFR_RNDN);
  Orbit orbit{scene.maxiter, 0, 0};
  const MapFamily family = scene.map.family;
  for (int i = 0; i < scene.maxiter; ++i) {
    // The Burning Ship folds z, the Tricorn conjugates it, and the
    // derivative with it: then the step is that of z^2 + c.
    if (family == MapFamily::kBurningShip) {
      if (mpfr_sgn(zr) < 0)
        wr = -wr;
      if (mpfr_sgn(zi) < 0)
        wi = -wi;
      mpfr_abs(zr, zr, MPFR_RNDN);
      mpfr_abs(zi, zi, MPFR_RNDN);
      x = std::fabs(x);
      y = std::fabs(y);
    } else if (family == MapFamily::kTricorn) {
      wi = -wi;
      mpfr_neg(zi, zi, MPFR_RNDN);
      y = -y;
    }
    // w = power z^(power - 1) w (+ 1 for the Mandelbrot form), z as doubles.
    double gx = power, gy = 0;
    for (int k = 1; k < power; ++k) {
      const double g = gx * x - gy * y;
      gy = gx * y + gy * x;
      gx = g;
    }
    const WideDouble w = wr * gx - wi * gy + (scene.map.julia ? 0.0 : 1.0);
    wi = wr * gy + wi * gx;
    wr = w;
    const auto wanted = static_cast<mpfr_prec_t>(std::clamp(
        static_cast<double>(bits) - std::floor(0.5 * (wr * wr + wi * wi).Log2()), 128.0,
        static_cast<double>(bits)));
    if (wanted > precision || wanted + 32 < precision) {
      precision = wanted;
      mpfr_prec_round(zr, precision, MPFR_RNDN);
      mpfr_prec_round(zi, precision, MPFR_RNDN);
      for (mpfr_ptr scratch : {ar, ai, t, u, nr})
        mpfr_set_prec(scratch, precision);
    }
    if (power == 2) { // a = z^2, by squares: the cheapest at thousands of bits
      mpfr_mul(t, zr, zi, MPFR_RNDN);
      mpfr_sqr(ar, zr, MPFR_RNDN);
      mpfr_sqr(u, zi, MPFR_RNDN);
      mpfr_sub(ar, ar, u, MPFR_RNDN);
      mpfr_mul_2ui(ai, t, 1, MPFR_RNDN);
    } else {
      mpfr_set(ar, zr, MPFR_RNDN);
      mpfr_set(ai, zi, MPFR_RNDN);
      for (int k = 1; k < power; ++k) { // a = a z
        mpfr_mul(t, ar, zr, MPFR_RNDN);
        mpfr_mul(u, ai, zi, MPFR_RNDN);
        mpfr_sub(nr, t, u, MPFR_RNDN);
        mpfr_mul(t, ar, zi, MPFR_RNDN);
        mpfr_mul(u, ai, zr, MPFR_RNDN);
        mpfr_add(ai, t, u, MPFR_RNDN);
        mpfr_set(ar, nr, MPFR_RNDN);
      }
    }
    mpfr_add(zr, ar, cr, MPFR_RNDN);
    mpfr_add(zi, ai, ci, MPFR_RNDN);
    x = mpfr_get_d(zr, MPFR_RNDN);
    y = mpfr_get_d(zi, MPFR_RNDN);
    orbit.x = x;
    orbit.y = y;
    if (x * x + y * y > scene.bailout * scene.bailout) {
      orbit.count = i + 1;
      break;
    }
  }
  mpfr_clears(pr, pi, zr, zi, cr, ci, ar, ai, t, u, nr, static_cast<mpfr_ptr>(nullptr));
  return orbit;
}

// DirectOrbit of every pixel, on a few threads.
std::vector<Orbit> DirectOrbits(const Scene &scene, mpfr_prec_t bits) {
  const int wide = scene.view.pixels_wide, pixels = wide * scene.view.pixels_high;
  std::vector<Orbit> orbits(static_cast<std::size_t>(pixels));
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 3; ++k)
    threads.emplace_back([&] {
      for (int i; (i = next++) < pixels;)
        orbits[static_cast<std::size_t>(i)] = DirectOrbit(scene, i % wide, i / wide, bits);
    });
  for (std::thread &thread : threads)
    thread.join();
  return orbits;
}

int DirectCount(const Scene &scene, int px, int py, mpfr_prec_t bits) {
  return DirectOrbit(scene, px, py, bits).count;
}

// Centres whose pictures have structure at every depth, to `digits`
// decimals: Misiurewicz points, which zooming into leaves alike, and
// repelling fixed points of Julia sets.
enum class Centre {
  kI,               // c = i: 0 -> i -> -1 + i -> -i -> -1 + i, a repelling 2-cycle
  kMinusTwo,        // c = -2: 0 -> -2 -> 2 -> 2, the fixed point 2 (escape radius 8)
  kMisiurewicz,     // testing::kMisiurewiczRe, Im: 186 digits
  kMultibrot3,      // sqrt(w - 1), w a primitive cube root of 1, for z^3 + c
  kJulia2,          // the repelling fixed point of z^2 + c, c = -0.8 + 0.156i
  kJulia3,          // the one near 1.28 of z^3 + c
  kZero,            // the critical point, of Julia sets whose constant is in them
  kOneMinusI,       // the Burning Ship's c = 1 - i: 0 -> 1 - i -> 1 + i, a repelling fixed point
  kOnePlusI,        // 1 + i, that fixed point: a point of the Burning Ship's Julia set of 1 - i
  kTricornTip,      // 1 - i sqrt(3): the tip -2 turned by the Tricorn's third of a turn
  kTricornJulia,    // the repelling fixed point of conj(z)^2 + c near 1.53, c = -0.8 + 0.156i
};

// (re, im) of a complex number of MPFR reals to `digits` decimals.
std::pair<std::string, std::string> Printed(mpfr_t re, mpfr_t im, int digits) {
  char *a = nullptr, *b = nullptr;
  mpfr_asprintf(&a, "%.*Rf", digits, re);
  mpfr_asprintf(&b, "%.*Rf", digits, im);
  std::pair<std::string, std::string> out{a, b};
  mpfr_free_str(a);
  mpfr_free_str(b);
  return out;
}

std::pair<std::string, std::string> CentreText(Centre centre, int digits) {
  switch (centre) {
  case Centre::kI:
    return {"0", "1"};
  case Centre::kMinusTwo:
    return {"-2", "0"};
  case Centre::kMisiurewicz:
    return {kMisiurewiczRe, kMisiurewiczIm};
  case Centre::kZero:
    return {"0", "0"};
  case Centre::kOneMinusI:
    return {"1", "-1"};
  case Centre::kOnePlusI:
    return {"1", "1"};
  default:
    break;
  }
  const auto bits = static_cast<mpfr_prec_t>(3.33 * digits + 64);
  mpfr_t re, im, a, b, m, t;
  mpfr_inits2(bits, re, im, a, b, m, t, static_cast<mpfr_ptr>(nullptr));
  // sqrt(a + bi) into (re, im), on the principal branch.
  auto complex_sqrt = [&] {
    mpfr_hypot(m, a, b, MPFR_RNDN);
    mpfr_add(t, m, a, MPFR_RNDN);
    mpfr_div_2ui(t, t, 1, MPFR_RNDN);
    mpfr_sqrt(re, t, MPFR_RNDN);
    mpfr_sub(t, m, a, MPFR_RNDN);
    mpfr_div_2ui(t, t, 1, MPFR_RNDN);
    mpfr_sqrt(im, t, MPFR_RNDN);
    if (mpfr_sgn(b) < 0)
      mpfr_neg(im, im, MPFR_RNDN);
  };
  if (centre == Centre::kMultibrot3) {
    // w - 1 = -3/2 + i sqrt(3)/2.
    mpfr_set_d(a, -1.5, MPFR_RNDN);
    mpfr_sqrt_ui(b, 3, MPFR_RNDN);
    mpfr_div_2ui(b, b, 1, MPFR_RNDN);
    complex_sqrt();
  } else if (centre == Centre::kJulia2) {
    // z = 1/2 + sqrt(1/4 - c), c the doubles the view has.
    mpfr_set_d(a, 0.25, MPFR_RNDN);
    mpfr_sub_d(a, a, -0.8, MPFR_RNDN);
    mpfr_set_d(b, -0.156, MPFR_RNDN);
    complex_sqrt();
    mpfr_add_d(re, re, 0.5, MPFR_RNDN);
  } else if (centre == Centre::kTricornTip) {
    mpfr_set_ui(re, 1, MPFR_RNDN);
    mpfr_sqrt_ui(im, 3, MPFR_RNDN);
    mpfr_neg(im, im, MPFR_RNDN);
  } else if (centre == Centre::kTricornJulia) {
    // Newton's method on z = conj(z)^2 + c as two real equations, f = x^2 -
    // y^2 + cx - x and g = cy - 2xy - y, from doubles.
    mpfr_set_d(re, 1.5254184820025511, MPFR_RNDN);
    mpfr_set_d(im, 0.038510560011717, MPFR_RNDN);
    mpfr_t f, g, jx, jy;
    mpfr_inits2(bits, f, g, jx, jy, static_cast<mpfr_ptr>(nullptr));
    for (int known = 12; known < 2 * digits; known *= 2) {
      mpfr_sqr(f, re, MPFR_RNDN);
      mpfr_sqr(t, im, MPFR_RNDN);
      mpfr_sub(f, f, t, MPFR_RNDN);
      mpfr_sub(f, f, re, MPFR_RNDN);
      mpfr_add_d(f, f, -0.8, MPFR_RNDN);
      mpfr_mul(g, re, im, MPFR_RNDN);
      mpfr_mul_2ui(g, g, 1, MPFR_RNDN);
      mpfr_add(g, g, im, MPFR_RNDN);
      mpfr_neg(g, g, MPFR_RNDN);
      mpfr_add_d(g, g, 0.156, MPFR_RNDN);
      // The Jacobian [[2x - 1, -2y], [-2y, -2x - 1]], its determinant
      // 1 - 4|z|^2.
      mpfr_mul_2ui(jx, re, 1, MPFR_RNDN);
      mpfr_mul_2ui(jy, im, 1, MPFR_RNDN);
      mpfr_sqr(m, jx, MPFR_RNDN);
      mpfr_sqr(t, jy, MPFR_RNDN);
      mpfr_add(m, m, t, MPFR_RNDN);
      mpfr_ui_sub(m, 1, m, MPFR_RNDN);
      // dx = (f (-2x - 1) - g (-2y)) / det, dy = ((2x - 1) g - (-2y) f) / det.
      mpfr_add_ui(a, jx, 1, MPFR_RNDN);
      mpfr_mul(a, a, f, MPFR_RNDN);
      mpfr_mul(t, g, jy, MPFR_RNDN);
      mpfr_sub(a, t, a, MPFR_RNDN);
      mpfr_div(a, a, m, MPFR_RNDN);
      mpfr_sub_ui(b, jx, 1, MPFR_RNDN);
      mpfr_mul(b, b, g, MPFR_RNDN);
      mpfr_mul(t, f, jy, MPFR_RNDN);
      mpfr_add(b, b, t, MPFR_RNDN);
      mpfr_div(b, b, m, MPFR_RNDN);
      mpfr_sub(re, re, a, MPFR_RNDN);
      mpfr_sub(im, im, b, MPFR_RNDN);
    }
    mpfr_clears(f, g, jx, jy, static_cast<mpfr_ptr>(nullptr));
  } else {
    // Newton's method on z^3 - z + c from 90 digits: each step doubles them.
    mpfr_set_str(re, kJulia3Re, 10, MPFR_RNDN);
    mpfr_set_str(im, kJulia3Im, 10, MPFR_RNDN);
    mpfr_t fr, fi, dr, di, sr, si;
    mpfr_inits2(bits, fr, fi, dr, di, sr, si, static_cast<mpfr_ptr>(nullptr));
    for (int known = 80; known < 2 * digits; known *= 2) {
      // s = z^2; f = z s - z + c; d = 3 s - 1; z -= f / d.
      mpfr_sqr(a, re, MPFR_RNDN);
      mpfr_sqr(b, im, MPFR_RNDN);
      mpfr_sub(sr, a, b, MPFR_RNDN);
      mpfr_mul(si, re, im, MPFR_RNDN);
      mpfr_mul_2ui(si, si, 1, MPFR_RNDN);
      mpfr_mul(a, re, sr, MPFR_RNDN);
      mpfr_mul(b, im, si, MPFR_RNDN);
      mpfr_sub(fr, a, b, MPFR_RNDN);
      mpfr_mul(a, re, si, MPFR_RNDN);
      mpfr_mul(b, im, sr, MPFR_RNDN);
      mpfr_add(fi, a, b, MPFR_RNDN);
      mpfr_sub(fr, fr, re, MPFR_RNDN);
      mpfr_sub(fi, fi, im, MPFR_RNDN);
      mpfr_add_d(fr, fr, -0.8, MPFR_RNDN);
      mpfr_add_d(fi, fi, 0.156, MPFR_RNDN);
      mpfr_mul_ui(dr, sr, 3, MPFR_RNDN);
      mpfr_sub_ui(dr, dr, 1, MPFR_RNDN);
      mpfr_mul_ui(di, si, 3, MPFR_RNDN);
      // f / d = f conj(d) / |d|^2.
      mpfr_sqr(m, dr, MPFR_RNDN);
      mpfr_sqr(t, di, MPFR_RNDN);
      mpfr_add(m, m, t, MPFR_RNDN);
      mpfr_mul(a, fr, dr, MPFR_RNDN);
      mpfr_mul(b, fi, di, MPFR_RNDN);
      mpfr_add(a, a, b, MPFR_RNDN);
      mpfr_div(a, a, m, MPFR_RNDN);
      mpfr_mul(b, fi, dr, MPFR_RNDN);
      mpfr_mul(t, fr, di, MPFR_RNDN);
      mpfr_sub(b, b, t, MPFR_RNDN);
      mpfr_div(b, b, m, MPFR_RNDN);
      mpfr_sub(re, re, a, MPFR_RNDN);
      mpfr_sub(im, im, b, MPFR_RNDN);
    }
    mpfr_clears(fr, fi, dr, di, sr, si, static_cast<mpfr_ptr>(nullptr));
  }
  auto out = Printed(re, im, digits);
  mpfr_clears(re, im, a, b, m, t, static_cast<mpfr_ptr>(nullptr));
  return out;
}

struct DeepCase {
  const char *name;
  MapFamily family;
  bool julia;
  int power;
  Centre centre;
  const char *width;
  int maxiter;
  double bailout = 2.0;
  int pixels_wide = 24, pixels_high = 16;
  Complex julia_c{-0.8, 0.156};
  // The view's structure is that of the one this power of the width wide
  // at the orbit's next point (2 around the critical point of a Julia set).
  double depth = 1;
};

class DeepCounts : public ::testing::TestWithParam<DeepCase> {};

// Escape counts, and the last orbit points where the counts agree.
TEST_P(DeepCounts, MatchADirectMpfrIterationOfEachPixel) {
  const DeepCase &c = GetParam();
  const WideDouble width = *WideDouble::Parse(c.width);
  const auto [re, im] = CentreText(c.centre, static_cast<int>(-width.Log10()) + 20);
  Scene scene = DeepView(re.c_str(), im.c_str(), width, c.maxiter);
  scene.map.family = c.family;
  scene.map.julia = c.julia;
  scene.map.power = c.power;
  scene.bailout = c.bailout;
  scene.view.pixels_wide = c.pixels_wide;
  scene.view.pixels_high = c.pixels_high;
  scene.map.julia_c = c.julia_c;
  ASSERT_TRUE(Validate(scene).empty()) << Validate(scene).front().message;
  ASSERT_EQ(ChooseOrbitPath(scene).path, OrbitPath::kPerturbed);
  EnginePool pool(3);
  const std::vector<Orbit> got = Orbits(pool, scene);
  const auto bits = static_cast<mpfr_prec_t>(-width.Log2() * c.depth + 128);
  const std::vector<Orbit> direct = DirectOrbits(scene, bits);
  std::map<int, int> differences; // perturbed minus direct, and how often
  std::map<int, int> distinct;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ++differences[got[i].count - direct[i].count];
    ++distinct[got[i].count];
  }
  // The last points of the orbits that escape at once when they leave the
  // centre's neighbourhood: within a few iterations of the view's least
  // count. Orbits that wander near the set for longer gather rounding from
  // every step as any iteration in doubles does, and only their counts are
  // compared.
  double worst = 0; // relative to the point's size
  int compared = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i].count == direct[i].count && direct[i].count <= distinct.begin()->first + 20) {
      ++compared;
      worst = std::max(worst, std::hypot(got[i].x - direct[i].x, got[i].y - direct[i].y) /
                                  std::hypot(direct[i].x, direct[i].y));
    }
  std::string shown;
  for (const auto &[difference, n] : differences)
    shown += " " + std::to_string(difference) + ":" + std::to_string(n);
  std::printf("%s: count differences (perturbed - direct: pixels)%s; %zu distinct counts "
              "from %d to %d; last points within %.2g on %d pixels\n",
              c.name, shown.c_str(), distinct.size(), distinct.begin()->first,
              distinct.rbegin()->first, worst, compared);
  EXPECT_GE(differences[0], 0.99 * static_cast<double>(got.size())) << shown;
  EXPECT_LE(-differences.begin()->first, 3) << shown;
  EXPECT_LE(differences.rbegin()->first, 3) << shown;
  EXPECT_LT(worst, 1e-9);
  EXPECT_GE(compared, static_cast<int>(got.size()) / 2);
  // A view with structure, not one flat count.
  EXPECT_GE(distinct.size(), 5u);
}

constexpr auto kMandelbrot = MapFamily::kMandelbrot, kMultibrot = MapFamily::kMultibrot;
constexpr auto kBurningShip = MapFamily::kBurningShip, kTricorn = MapFamily::kTricorn;
constexpr Complex kShipJulia{1.0, -1.0};

INSTANTIATE_TEST_SUITE_P(
    Table, DeepCounts,
    ::testing::Values(
        DeepCase{"mandelbrot_1e20", kMandelbrot, false, 3, Centre::kMisiurewicz, "1e-20", 5000},
        DeepCase{"mandelbrot_1e60", kMandelbrot, false, 3, Centre::kMisiurewicz, "1e-60", 5000},
        DeepCase{"mandelbrot_1e150", kMandelbrot, false, 3, Centre::kMisiurewicz, "1e-150", 5000},
        DeepCase{"multibrot3_1e60", kMultibrot, false, 3, Centre::kMultibrot3, "1e-60", 1000},
        DeepCase{"julia_1e60", kMandelbrot, true, 3, Centre::kJulia2, "1e-60", 1000},
        DeepCase{"multibrot3_julia_1e60", kMultibrot, true, 3, Centre::kJulia3, "1e-60", 1000},
        // Below the doubles: wide differences.
        DeepCase{"mandelbrot_i_1e400", kMandelbrot, false, 3, Centre::kI, "1e-400", 5000},
        DeepCase{"mandelbrot_i_1e1000", kMandelbrot, false, 3, Centre::kI, "1e-1000", 8000},
        DeepCase{"mandelbrot_i_1e5000", kMandelbrot, false, 3, Centre::kI, "1e-5000", 20000, 2.0, 8, 6},
        DeepCase{"mandelbrot_minus2_1e1000", kMandelbrot, false, 3, Centre::kMinusTwo, "1e-1000", 5000, 8.0},
        DeepCase{"multibrot3_1e1000", kMultibrot, false, 3, Centre::kMultibrot3, "1e-1000", 5000},
        DeepCase{"julia_1e1000", kMandelbrot, true, 3, Centre::kJulia2, "1e-1000", 5000},
        DeepCase{"multibrot3_julia_1e400", kMultibrot, true, 3, Centre::kJulia3, "1e-400", 3000},
        // Around the critical point the reference starts at 0, and the first
        // step, d -> d^2, is one no double holds: the loop's fix-up takes it.
        DeepCase{"julia_i_critical_1e400", kMandelbrot, true, 3, Centre::kZero, "1e-400", 5000,
                 2.0, 24, 16, {0.0, 1.0}, 2.0},
        // The folding and conjugating maps. Around -2 on the real axis every
        // reference point is real, and the samples fall on both sides of the
        // Burning Ship's fold of Im z at each step; around 1 - i its orbit
        // stays off both axes.
        DeepCase{"ship_minus2_1e60", kBurningShip, false, 3, Centre::kMinusTwo, "1e-60", 1000, 8.0},
        DeepCase{"ship_minus2_1e400", kBurningShip, false, 3, Centre::kMinusTwo, "1e-400", 3000, 8.0},
        DeepCase{"ship_minus2_1e1000", kBurningShip, false, 3, Centre::kMinusTwo, "1e-1000", 5000, 8.0},
        DeepCase{"ship_1_minus_i_1e60", kBurningShip, false, 3, Centre::kOneMinusI, "1e-60", 1000},
        DeepCase{"ship_1_minus_i_1e400", kBurningShip, false, 3, Centre::kOneMinusI, "1e-400", 3000},
        DeepCase{"ship_1_minus_i_1e1000", kBurningShip, false, 3, Centre::kOneMinusI, "1e-1000", 5000},
        DeepCase{"ship_julia_1e60", kBurningShip, true, 3, Centre::kOnePlusI, "1e-60", 1000,
                 2.0, 24, 16, kShipJulia},
        DeepCase{"ship_julia_1e400", kBurningShip, true, 3, Centre::kOnePlusI, "1e-400", 3000,
                 2.0, 24, 16, kShipJulia},
        DeepCase{"ship_julia_1e1000", kBurningShip, true, 3, Centre::kOnePlusI, "1e-1000",
                 5000, 2.0, 24, 16, kShipJulia},
        DeepCase{"tricorn_minus2_1e60", kTricorn, false, 3, Centre::kMinusTwo, "1e-60", 1000, 8.0},
        DeepCase{"tricorn_minus2_1e1000", kTricorn, false, 3, Centre::kMinusTwo, "1e-1000", 5000, 8.0},
        DeepCase{"tricorn_tip_1e60", kTricorn, false, 3, Centre::kTricornTip, "1e-60", 1000, 8.0},
        DeepCase{"tricorn_tip_1e400", kTricorn, false, 3, Centre::kTricornTip, "1e-400", 3000, 8.0},
        DeepCase{"tricorn_tip_1e1000", kTricorn, false, 3, Centre::kTricornTip, "1e-1000", 5000, 8.0},
        DeepCase{"tricorn_julia_1e60", kTricorn, true, 3, Centre::kTricornJulia, "1e-60", 1000},
        DeepCase{"tricorn_julia_1e400", kTricorn, true, 3, Centre::kTricornJulia, "1e-400", 3000},
        DeepCase{"tricorn_julia_1e1000", kTricorn, true, 3, Centre::kTricornJulia, "1e-1000", 5000}),
    [](const auto &info) { return std::string(info.param.name); });

// Lanes run orbits side by side, each beside the reference at an index of
// its own and rebasing on its own: the results are bit for bit those of one
// orbit at a time, and so are the pictures. Orbits seldom outlast their
// reference without rebasing first, so some cases cut the reference short
// to make them rebase where it ends. Where doubles hold the differences, the
// loop with wide ones gives the plain one's results bit for bit, its scale
// being a power of 2; below, it alone runs. The lane loops' SSE2 and AVX2
// builds give the same results.
TEST(DeepView, SameBytesForAnyWorkerAndLaneCount) {
  struct Case {
    const char *name;
    const char *re, *im;
    const char *width;
    int maxiter;
    MapFamily family;
    bool julia;
    const char *plugin;
    int method;
    int reference_length = 0; // the reference cut to this many iterations
    Complex julia_c{-0.8, 0.156};
  };
  const auto julia3 = CentreText(Centre::kJulia3, 420);
  const auto tricorn_tip = CentreText(Centre::kTricornTip, 60);
  const auto tricorn_julia = CentreText(Centre::kTricornJulia, 420);
  const Case cases[] = {
      {"mandelbrot", kMisiurewiczRe, kMisiurewiczIm, "1e-40", 800, MapFamily::kMandelbrot, false,
       "dimshade", 2},
      {"julia", kJulia2Re, kJulia2Im, "1e-40", 600, MapFamily::kMandelbrot, true, "dimshade", 2},
      {"multibrot3", kMultibrot3Re, kMultibrot3Im, "1e-40", 400, MapFamily::kMultibrot, false,
       "trapshade", 1},
      {"reference cut short", kMisiurewiczRe, kMisiurewiczIm, "1e-40", 800, MapFamily::kMandelbrot,
       false, "dimshade", 2, 7},
      {"julia, references cut short", kJulia2Re, kJulia2Im, "1e-40", 600, MapFamily::kMandelbrot,
       true, "trapshade", 1, 5},
      {"one iteration", kMisiurewiczRe, kMisiurewiczIm, "1e-40", 1, MapFamily::kMandelbrot, false,
       "dimshade", 2},
      {"mandelbrot at 1e-400", "0", "1", "1e-400", 1500, MapFamily::kMandelbrot, false, "dimshade",
       2},
      {"mandelbrot at 1e-400, reference cut short", "0", "1", "1e-400", 1500,
       MapFamily::kMandelbrot, false, "trapshade", 1, 300},
      {"multibrot3 julia at 1e-400, references cut short", julia3.first.c_str(),
       julia3.second.c_str(), "1e-400", 600, MapFamily::kMultibrot, true, "dimshade", 2, 9},
      // The folds: around -2 the samples straddle the fold of Im z.
      {"burning ship", "-2", "0", "1e-40", 400, MapFamily::kBurningShip, false, "dimshade", 2},
      {"burning ship at 1e-400, reference cut short", "-2", "0", "1e-400", 1500,
       MapFamily::kBurningShip, false, "trapshade", 1, 300},
      {"burning ship julia, references cut short", "1", "1", "1e-40", 400,
       MapFamily::kBurningShip, true, "dimshade", 2, 9, kShipJulia},
      {"tricorn", tricorn_tip.first.c_str(), tricorn_tip.second.c_str(), "1e-40", 400,
       MapFamily::kTricorn, false, "trapshade", 1},
      {"tricorn julia at 1e-400", tricorn_julia.first.c_str(), tricorn_julia.second.c_str(),
       "1e-400", 1500, MapFamily::kTricorn, true, "dimshade", 2, 9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene = DeepView(c.re, c.im, *WideDouble::Parse(c.width), c.maxiter);
    scene.map.family = c.family;
    scene.map.julia = c.julia;
    scene.map.julia_c = c.julia_c;
    scene.perturbation = Perturbation::kOn;
    scene.view.pixels_wide = 40;
    scene.view.pixels_high = 30;
    scene.inputs.method = c.method;
    scene.colour.preview = 16; // the pictures' colours from a small preview: its size is immaterial here
    ReferenceOrbit cut = *ComputeReferenceOrbit(scene);
    if (c.reference_length > 0) {
      cut.main_length = std::min(cut.main_length, c.reference_length);
      cut.rebase_length = std::min(cut.rebase_length, c.reference_length);
    }
    auto render = [&](int workers, int lanes, PixelFormat format, bool wide = false,
                      LoopBuild loops = LoopBuild::kChosen) {
      EnginePool pool(workers, lanes);
      MemorySink sink(format, 40, 30);
      if (format == PixelFormat::kOutputs) {
        RenderJob job{PluginPath(c.plugin), &scene, {0, 0, 40, 30}, format, nullptr, &cut};
        job.wide_differences = wide;
        job.loops = loops;
        pool.Run(job, sink);
      } else if (c.reference_length == 0) {
        const RenderSummary summary = RenderPicture(pool, PluginPath(c.plugin), scene, sink);
        EXPECT_EQ(summary.path, OrbitPath::kPerturbed);
      }
      return sink.bytes();
    };
    scene.view.supersample = 1;
    const std::vector<std::uint8_t> outputs = render(1, 1, PixelFormat::kOutputs);
    scene.view.supersample = 2;
    const std::vector<std::uint8_t> picture = render(1, 1, PixelFormat::kRgb8);
    for (const int workers : {1, 3})
      for (int lanes = 1; lanes <= kMaxLanes; ++lanes) {
        scene.view.supersample = 1;
        EXPECT_TRUE(render(workers, lanes, PixelFormat::kOutputs) == outputs)
            << "results, " << workers << " workers, " << lanes << " lanes";
        EXPECT_TRUE(render(workers, lanes, PixelFormat::kOutputs, true) == outputs)
            << "results with wide differences, " << workers << " workers, " << lanes << " lanes";
        for (const LoopBuild loops : LoopBuildsHere())
          EXPECT_TRUE(render(workers, lanes, PixelFormat::kOutputs, false, loops) == outputs)
              << "results of build " << static_cast<int>(loops) << ", " << workers << " workers, "
              << lanes << " lanes";
        scene.view.supersample = 2;
        EXPECT_TRUE(render(workers, lanes, PixelFormat::kRgb8) == picture)
            << "picture, " << workers << " workers, " << lanes << " lanes";
      }
  }
}

// The reference orbit comes first and shows as its own phase, in
// iterations; the pixels follow.
TEST(DeepView, ReferenceOrbitShowsInTheProgress) {
  struct Phases final : ProgressObserver {
    std::vector<std::pair<Phase, std::int64_t>> seen;
    void OnProgress(Phase phase, std::int64_t done, std::int64_t total) override {
      if (seen.empty() || seen.back().first != phase)
        seen.push_back({phase, total});
      (void)done;
    }
  } phases;
  Scene scene = DeepView(kMisiurewiczRe, kMisiurewiczIm, 1e-30, 5000);
  scene.map.julia = true; // two orbits: from the centre and from 0
  EnginePool pool(2);
  MemorySink sink(PixelFormat::kRgb8, 24, 16);
  RenderPicture(pool, PluginPath("recorder"), scene, sink, {{}, &phases});
  ASSERT_EQ(phases.seen.size(), 3u);
  EXPECT_EQ(phases.seen[0], std::make_pair(Phase::kReference, std::int64_t{5000}));
  EXPECT_EQ(phases.seen[1].first, Phase::kPreview);
  EXPECT_EQ(phases.seen[2].first, Phase::kRender);
}

// The key says exactly what the orbit depends on: scenes that differ only
// elsewhere share it and have the same orbit; any input to the orbit parts
// them.
TEST(DeepView, ReferenceOrbitKeyHoldsWhatTheOrbitReads) {
  const Scene base = DeepView(kMisiurewiczRe, kMisiurewiczIm, 1e-30, 800);
  auto with = [&](auto change) {
    Scene s = base;
    change(s);
    return s;
  };
  const std::string last_digit = std::string(kMisiurewiczRe, sizeof kMisiurewiczRe - 2) + "7";
  const struct {
    const char *what;
    Scene scene;
    bool same;
  } cases[] = {
      {"the method and colours", with([](Scene &s) { s.inputs.method = 3; s.colour.range = ValueRange{0, 1}; }), true},
      {"the same spacing on a larger grid", with([](Scene &s) { s.view.width *= 2; s.view.pixels_wide *= 2; s.view.pixels_high *= 3; }), true},
      {"a Julia constant the Mandelbrot map ignores", with([](Scene &s) { s.map.julia_c.re = 0.25; }), true},
      {"a power the Mandelbrot map ignores", with([](Scene &s) { s.map.power = 5; }), true},
      {"the centre's last digit", with([&](Scene &s) { s.view.center.re = *Decimal::Parse(last_digit); }), false},
      {"maxiter", with([](Scene &s) { s.maxiter = 801; }), false},
      {"the bailout", with([](Scene &s) { s.bailout = 2.5; }), false},
      {"a finer spacing: more bits", with([](Scene &s) { s.view.width /= 4; }), false},
      {"the Julia form", with([](Scene &s) { s.map.julia = true; }), false},
      {"the multibrot map", with([](Scene &s) { s.map.family = MapFamily::kMultibrot; }), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReferenceOrbitKey(c.scene) == ReferenceOrbitKey(base), c.same);
    if (c.same) {
      const auto a = ComputeReferenceOrbit(base), b = ComputeReferenceOrbit(c.scene);
      EXPECT_EQ(a->main, b->main);
      EXPECT_EQ(a->precision_bits, b->precision_bits);
    }
  }
  // On the Julia form the constant is an input, to its sign of zero.
  Scene julia = with([](Scene &s) { s.map.julia = true; s.map.julia_c = {-0.8, 0.0}; });
  const std::string key = ReferenceOrbitKey(julia);
  julia.map.julia_c.im = -0.0;
  EXPECT_NE(ReferenceOrbitKey(julia), key);
}

// The memory check counts the reference as it is laid out: degree 2 keeps
// 2Z beside each point, Julia a second orbit.
TEST(DeepView, ReferenceOrbitBytesAreWhatTheOrbitHolds) {
  for (const auto &[family, julia] :
       {std::pair{MapFamily::kMandelbrot, false}, std::pair{MapFamily::kMandelbrot, true},
        std::pair{MapFamily::kMultibrot, false}, std::pair{MapFamily::kMultibrot, true},
        std::pair{MapFamily::kBurningShip, true}, std::pair{MapFamily::kTricorn, false}}) {
    Scene scene = DeepView(kMisiurewiczRe, kMisiurewiczIm, 1e-30, 500);
    scene.map.family = family;
    scene.map.julia = julia;
    const auto orbit = ComputeReferenceOrbit(scene);
    const double held = static_cast<double>(orbit->main.capacity() +
                                            orbit->rebase_orbit.capacity()) * sizeof(double);
    EXPECT_EQ(held, ReferenceOrbitBytes(scene)) << static_cast<int>(family) << " " << julia;
  }
}

// Where doubles still resolve the view, the two loops give nearly the same
// escape counts: the orbits round differently, and near the set a rounding
// step can move an escape by an iteration or a few.
TEST(DeepView, PerturbationOnAndOffAgreeWhereDoublesSuffice) {
  Scene scene = DeepView(kMisiurewiczRe, kMisiurewiczIm, 1e-10, 3000);
  scene.view.pixels_wide = 48;
  scene.view.pixels_high = 36;
  EnginePool pool(4);
  scene.perturbation = Perturbation::kOff;
  const std::vector<int> plain = Counts(pool, scene);
  scene.perturbation = Perturbation::kOn;
  const std::vector<int> perturbed = Counts(pool, scene);
  int same = 0, worst = 0, perturbed_right = 0;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    same += plain[i] == perturbed[i];
    worst = std::max(worst, std::abs(plain[i] - perturbed[i]));
    if (plain[i] != perturbed[i]) {
      const int x = static_cast<int>(i) % scene.view.pixels_wide;
      const int y = static_cast<int>(i) / scene.view.pixels_wide;
      perturbed_right += perturbed[i] == DirectCount(scene, x, y, 200);
    }
  }
  std::printf("1e-10: %d of %zu escape counts identical, the rest at most %d apart; of those, "
              "%d as a direct MPFR iteration has them\n",
              same, plain.size(), worst, perturbed_right);
  EXPECT_GE(same, 0.99 * static_cast<double>(plain.size()));
  EXPECT_LE(worst, 5);
  // Where they differ, the plain doubles are the ones off.
  EXPECT_EQ(perturbed_right, static_cast<int>(plain.size()) - same);
}

// The loop with wide differences reads the Burning Ship's reference parts
// as doubles: one not 0 yet too small for that, beside differences that
// could cross the fold there, is refused, not rendered wrong. On the axis,
// or with plain differences, the view renders.
TEST(BurningShipFold, ReferencesTooNearAnAxisAreRefusedBelowTheDoubles) {
  const struct {
    const char *im, *width;
    bool refused;
  } cases[] = {{"1e-1000", "1e-1005", true}, {"0", "1e-1005", false}, {"1e-320", "1e-200", false},
               {"1e-200", "1e-1005", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.im) + " " + c.width);
    Scene scene = DeepView("-1.75", c.im, *WideDouble::Parse(c.width), 200);
    scene.map.family = MapFamily::kBurningShip;
    if (!c.refused) {
      EXPECT_NO_THROW(ComputeReferenceOrbit(scene));
      continue;
    }
    try {
      ComputeReferenceOrbit(scene);
      ADD_FAILURE() << "rendered";
    } catch (const RenderError &e) {
      EXPECT_EQ(e.kind(), ErrorKind::kImprecise);
      EXPECT_EQ(e.key(), "view-width");
    }
  }
}

// The fold's difference |c + d| - |c| is d's own where c + d stays on c's
// side of 0 and 2c + d's past it: correctly rounded either way, whatever
// the sizes, and so the same over any power of 2, as the loop with wide
// differences takes it. The paired form and the one-part form agree to
// the bit, in WideDouble too.
TEST(BurningShipFold, DiffAbsIsTheRoundedFoldDifference) {
  std::uint64_t state = 0x2545f4914f6cdd1du;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto any = [&](int spread) {
    const double mantissa = 1.0 + static_cast<double>(next() >> 12) * 0x1p-52;
    const int exponent = static_cast<int>(next() % (2 * spread + 1)) - spread;
    return std::ldexp((next() & 1) != 0 ? -mantissa : mantissa, exponent);
  };
  // Named edges, then pairs of every relative size, many across 0.
  std::vector<std::pair<double, double>> cases = {
      {0.0, 1e-300}, {0.0, -1e-300}, {-0.0, -2.0}, {1.0, -1.0}, {-1.0, 1.0}, {1.0, -2.0},
      {-1.0, 2.0}, {1.0, -3.0}, {0x1p-1000, -0x1p-999}, {-1.5, 1.5 + 0x1p-52}, {2.0, 0.0}};
  for (int i = 0; i < 20000; ++i) {
    const double c = any(40);
    cases.push_back({c, i % 3 == 0 ? -c * (1 + any(2) * 0.01) : any(40)});
  }
  mpfr_t a, b;
  mpfr_inits2(4000, a, b, static_cast<mpfr_ptr>(nullptr));
  for (const auto &[c, d] : cases) {
    mpfr_set_d(a, c, MPFR_RNDN);
    mpfr_add_d(a, a, d, MPFR_RNDN); // exact at 4000 bits
    mpfr_abs(a, a, MPFR_RNDN);
    mpfr_set_d(b, std::fabs(c), MPFR_RNDN);
    mpfr_sub(a, a, b, MPFR_RNDN);
    const double exact = mpfr_get_d(a, MPFR_RNDN);
    const double one = maps::DiffAbs(c, d);
    double x = d, y = -d;
    maps::DiffAbsPair(c, -c, x, y);
    ASSERT_EQ(one, exact) << c << " " << d;
    ASSERT_EQ(x, one) << c << " " << d;
    ASSERT_EQ(y, maps::DiffAbs(-c, -d)) << c << " " << d;
    ASSERT_EQ(maps::DiffAbs(WideDouble(c), WideDouble(d)).ToDouble(), one) << c << " " << d;
    const WideDouble deep = maps::DiffAbs(WideDouble::Scaled(c, -3000), WideDouble::Scaled(d, -3000));
    ASSERT_EQ(deep, WideDouble::Scaled(one, -3000)) << c << " " << d;
    double sx = std::ldexp(d, 600), sy = 0.0;
    maps::DiffAbsPair(std::ldexp(c, 600), 0.0, sx, sy);
    ASSERT_EQ(sx, std::ldexp(one, 600)) << c << " " << d;
  }
  mpfr_clears(a, b, static_cast<mpfr_ptr>(nullptr));
}

// Where operands and results are normal doubles, WideDouble is a double:
// each operation rounds once, to the same bits. Beyond, it keeps 53 bits at
// any exponent, and scaling by powers of 2 stays exact.
TEST(WideDouble, RoundsAsDoublesWhereTheyHoldTheNumbers) {
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto any_double = [&] {
    // Random bits and an exponent anywhere in the normal range.
    const double mantissa = 1.0 + static_cast<double>(next() >> 12) * 0x1p-52;
    const int exponent = static_cast<int>(next() % 2000) - 1000;
    return std::ldexp((next() & 1) != 0 ? -mantissa : mantissa, exponent);
  };
  for (int i = 0; i < 20000; ++i) {
    const double a = any_double(), b = i % 7 == 0 ? a : any_double();
    const WideDouble x = a, y = b;
    const std::pair<double, WideDouble> results[] = {{a * b, x * y}, {a / b, x / y},
                                                     {a + b, x + y}, {a - b, x - y}};
    for (const auto &[plain, wide] : results) {
      if (std::isnormal(plain) || plain == 0.0) {
        ASSERT_EQ(wide.ToDouble(), plain) << a << " " << b;
      }
    }
    ASSERT_EQ(x < y, a < b);
    ASSERT_EQ(x == y, a == b);
    if (a > 0) {
      ASSERT_EQ(x.Log2(), std::log2(a));
    }
    // Far below the doubles, and back: exact.
    const WideDouble deep = x * WideDouble::Scaled(1.0, -40000);
    ASSERT_EQ((deep * WideDouble::Scaled(1.0, 40000)).ToDouble(), a);
    ASSERT_EQ(deep.mantissa(), x.mantissa());
    ASSERT_EQ(deep / y, (x / y) * WideDouble::Scaled(1.0, -40000));
  }
  EXPECT_EQ(WideDouble::Exp2(-3322.5).exponent(), -3322);
  EXPECT_DOUBLE_EQ(WideDouble::Exp2(-3322.5).mantissa(), std::sqrt(0.5));
  EXPECT_TRUE(std::isnan((WideDouble(0.0) / 0.0).ToDouble()));
  EXPECT_FALSE(WideDouble(std::nan("")) == WideDouble(std::nan("")));
  EXPECT_TRUE(WideDouble(-0.0) == 0.0);
}

// With the plane width kept and the pixels doubled (the explorer's next
// level), a level's 2 x 2 samples are the next level's samples, one a
// pixel, bit for bit: by plain doubles, the perturbed loop and the one with
// wide differences, each level with its own reference orbit.
TEST(DeepZoom, ALevelsSupersamplesAreTheNextLevelsSamples) {
  struct Case {
    const char *name;
    const char *re, *im, *width;
    int maxiter;
    OrbitPath path;
    bool wide;
  } cases[] = {
      {"plain", "-0.75", "0.1", "0.3", 300, OrbitPath::kPlain, false},
      {"perturbed", kMisiurewiczRe, kMisiurewiczIm, "1e-25", 300, OrbitPath::kPerturbed, false},
      // c = i, where the arms last at every depth.
      {"wide differences", "0", "1", "1e-320", 1000, OrbitPath::kPerturbed, true},
  };
  EnginePool pool(3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scene level = testing::DeepScene(c.re, c.im, *WideDouble::Parse(c.width), c.maxiter, 20, 14);
    level.inputs.method = 1;
    level.colour.range = ValueRange{0, 1};
    level.view.supersample = 2;
    Scene next = level;
    next.view.pixels_wide *= 2;
    next.view.pixels_high *= 2;
    next.view.supersample = 1;
    const PathChoice path = ChooseOrbitPath(next);
    ASSERT_EQ(path.path, c.path);
    ASSERT_EQ(WideDifferences(next.view), c.wide);
    const auto samples = [&](const Scene &scene) {
      const PreparedRender prepared = PrepareRender(pool, PluginPath("trapshade"), scene);
      return RenderSamples(pool, prepared, {0, 0, scene.view.pixels_wide, scene.view.pixels_high});
    };
    const std::vector<OrbitOutputs> coarse = samples(level), fine = samples(next);
    const int w = level.view.pixels_wide;
    int differing = 0;
    std::size_t i = 0;
    for (int py = 0; py < level.view.pixels_high; ++py)
      for (int px = 0; px < w; ++px)
        for (int sy = 0; sy < 2; ++sy)
          for (int sx = 0; sx < 2; ++sx, ++i)
            differing += std::memcmp(&coarse[i], &fine[static_cast<std::size_t>((2 * py + sy) * 2 * w + 2 * px + sx)],
                                     sizeof(OrbitOutputs)) != 0;
    EXPECT_EQ(differing, 0) << "of " << coarse.size();
    std::set<double> totals;
    for (const OrbitOutputs &o : coarse)
      totals.insert(o.total);
    EXPECT_GT(totals.size(), 20u) << "a flat view shows nothing";
  }
}

TEST(WideDouble, ReadsAndPrintsTheShortestTextAtAnyExponent) {
  const struct {
    const char *text, *printed;
  } cases[] = {
      {"3", "3"},          {"0.02", "0.02"},       {"1e-45", "1e-45"},
      {"1E-300", "1e-300"}, {"1e-310", "1e-310"},  {"1e-400", "1e-400"},
      {"0.15e-399", "1.5e-400"}, {"-2.5e-9000", "-2.5e-9000"}, {"1e400", "1e+400"},
      {"123456789012345678901e-1000", "1.2345678901234567e-980"},
      {"0x1p-2000", "8.709809816217217e-603"}, {"-0", "-0"},
  };
  for (const auto &c : cases) {
    const std::optional<WideDouble> value = WideDouble::Parse(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(value->Text(), c.printed) << c.text;
    EXPECT_EQ(*WideDouble::Parse(value->Text()), *value) << c.text;
  }
  for (const char *bad : {"", " 1", "1e-400x", "e5", "--1"})
    EXPECT_FALSE(WideDouble::Parse(bad)) << bad;
  // Doubles print as they always have; deep values read back as themselves.
  std::uint64_t bits = 0x243f6a8885a308d3u;
  for (int i = 0; i < 2000; ++i) {
    bits = bits * 6364136223846793005u + 1442695040888963407u;
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isnormal(value))
      continue;
    EXPECT_EQ(WideDouble(value).Text(), ShortestText(value));
    const WideDouble deep = WideDouble::Scaled(value, -static_cast<std::int64_t>(bits % 30000));
    EXPECT_EQ(*WideDouble::Parse(deep.Text()), deep) << deep.Text();
  }
}

struct CentreCase {
  const char *given;
  const char *printed; // as files and pictures hold it
};

// A centre prints as the shortest double where that is the same number, so
// the pictures of plain views keep their text; otherwise digit for digit.
TEST(DecimalCentre, PrintsEveryDigitAndShortDoublesAsBefore) {
  const std::string long_re = std::string("-0.") + std::string(9990, '7') + "1";
  const CentreCase cases[] = {
      {"0.131825904205330", "0.13182590420533"},
      {"-0.5", "-0.5"},
      {"+1e-3", "0.001"},
      {"2.50000000000000000000000000", "2.5"},
      {"0.1000000000000000000000001", "0.1000000000000000000000001"},
      {kMisiurewiczRe, kMisiurewiczRe},
      {"-1.25E-40", "-1.25e-40"},
      {long_re.c_str(), long_re.c_str()},
  };
  for (const CentreCase &c : cases) {
    RenderParameters p;
    ApplyParameter(p, {"center", {c.given, "0"}, 1});
    const std::string text = ParametersText(p, true);
    EXPECT_NE(text.find("center=[" + std::string(c.printed) + ",0]"), std::string::npos)
        << c.given;
    // Read back, it is the same centre.
    RenderParameters again;
    for (const ParameterItem &item : ParseParameterText(text))
      ApplyParameter(again, item);
    EXPECT_EQ(again.scene.view.center, p.scene.view.center) << c.given;
    EXPECT_EQ(again.scene.view.center.re.Printed(), c.printed);
  }
}

// Every frame of a zoom from the whole set to 1e-45, and of one to 1e-1000
// that crosses the end of the doubles' range, has the centre the zoom's
// formula gives, computed here in MPFR throughout, to a hundredth of its
// sample spacing; doubles would miss it by 1e-17 from 1e-15 on. The widths
// shrink by one factor, and the centre moves steadily, across that end too.
TEST(DeepZoom, EveryFrameHasItsCentreToTheDigitsItsWidthNeeds) {
  struct Case {
    const char *re, *im, *width;
  } const ends[] = {{kMisiurewiczRe, kMisiurewiczIm, "1e-45"}, {"0", "1", "1e-1000"}};
  for (const Case &end : ends) {
    SCOPED_TRACE(end.width);
    const Scene from = DeepView("-0.5", "0.25", 3.0, 100);
    const Scene to = DeepView(end.re, end.im, *WideDouble::Parse(end.width), 100);
    const ZoomSettings zoom{41, false};
    mpfr_t w, u, a, b;
    mpfr_inits2(4000, w, u, a, b, static_cast<mpfr_ptr>(nullptr));
    double offset_before = 0; // of the end centre from the frame's, in frame widths
    for (int k = 1; k < 40; ++k) {
      SCOPED_TRACE(k);
      const Scene frame = ZoomFrame(from, to, zoom, k);
      ASSERT_TRUE(Validate(frame).empty()) << Validate(frame).front().message;
      const WideDouble spacing = SampleSpacing(frame.view);
      // c1 + (c0 - c1) (w - w1) / (w0 - w1), w the frame's width.
      SetWide(w, frame.view.width);
      SetWide(u, to.view.width);
      mpfr_sub(u, w, u, MPFR_RNDN);
      SetWide(w, from.view.width);
      SetWide(a, to.view.width);
      mpfr_sub(w, w, a, MPFR_RNDN);
      mpfr_div(u, u, w, MPFR_RNDN);
      const std::pair<const Decimal *, const Decimal *> coordinates[] = {
          {&to.view.center.re, &from.view.center.re}, {&to.view.center.im, &from.view.center.im}};
      const Decimal *got[] = {&frame.view.center.re, &frame.view.center.im};
      for (int i = 0; i < 2; ++i) {
        mpfr_set_str(a, coordinates[i].first->text().c_str(), 10, MPFR_RNDN);
        mpfr_set_str(b, coordinates[i].second->text().c_str(), 10, MPFR_RNDN);
        mpfr_sub(b, b, a, MPFR_RNDN);
        mpfr_mul(b, b, u, MPFR_RNDN);
        mpfr_add(a, a, b, MPFR_RNDN);
        mpfr_set_str(b, got[i]->text().c_str(), 10, MPFR_RNDN);
        mpfr_sub(a, a, b, MPFR_RNDN);
        SetWide(b, spacing);
        mpfr_div(a, a, b, MPFR_RNDN);
        EXPECT_LT(std::fabs(mpfr_get_d(a, MPFR_RNDN)), 0.01) << got[i]->text().substr(0, 60);
        // Shortest doubles while those resolve the frame; then no more than a
        // few digits below the spacing.
        EXPECT_LE(got[i]->text().size(), std::max(20.0, 8 - spacing.Log10()))
            << got[i]->text().substr(0, 60);
      }
      // The end view's centre drifts across the frame by about as much from
      // one frame to the next, in the frame's widths.
      mpfr_set_str(a, to.view.center.re.text().c_str(), 10, MPFR_RNDN);
      mpfr_set_str(b, frame.view.center.re.text().c_str(), 10, MPFR_RNDN);
      mpfr_sub(a, a, b, MPFR_RNDN);
      SetWide(b, frame.view.width);
      mpfr_div(a, a, b, MPFR_RNDN);
      const double offset = mpfr_get_d(a, MPFR_RNDN);
      EXPECT_LT(std::fabs(offset), 0.5);
      if (k > 1) {
        EXPECT_NEAR(offset, offset_before, 0.02);
      }
      offset_before = offset;
    }
    mpfr_clears(w, u, a, b, static_cast<mpfr_ptr>(nullptr));
  }
}

TEST(DecimalCentre, BadCoordinatesAndWidthsAreOneLineErrors) {
  const std::string too_long = "0." + std::string(10'000, '1');
  const std::vector<std::vector<std::string>> bad_centres = {
      {"", "0"}, {"abc", "0"}, {"1.2.3", "0"}, {"--1", "0"}, {"1e", "0"}, {"0x1p3", "0"},
      {"1 ", "0"}, {".", "0"}, {"0", "nan"}, {too_long, "0"}, {"1e99999999", "0"}};
  for (const std::vector<std::string> &values : bad_centres) {
    RenderParameters p;
    try {
      ApplyParameter(p, {"center", values, 1});
      ADD_FAILURE() << "accepted " << values[0].substr(0, 20) << " " << values[1];
    } catch (const RenderError &e) {
      EXPECT_EQ(e.kind(), ErrorKind::kBadValue);
      const std::string message = e.what();
      EXPECT_EQ(message.find('\n'), std::string::npos);
      EXPECT_LT(message.size(), 120u) << message;
      EXPECT_EQ(e.key(), "center") << message;
    }
  }
  // Widths: not positive, or narrower than the reach, which the message
  // states; anything between renders, however far below the doubles.
  const struct {
    const char *width;
    const char *message; // empty: valid
  } widths[] = {
      {"0", "must be positive"},
      {"-1e-300", "must be positive"},
      {"-1e-400", "must be positive"},
      {"1e-9901", "1e-9901 is narrower than the deepest view, 1e-9900"},
      {"1.5e-1234567", "1.5e-1234567 is narrower than the deepest view, 1e-9900"},
      {"1e-400", ""},
      {"2.5e-9000", ""},
      {"1e-9900", ""},
  };
  for (const auto &c : widths) {
    RenderParameters p;
    ApplyParameter(p, {"view-width", {c.width}, 1});
    const std::vector<Problem> problems = Validate(p.scene);
    if (*c.message == '\0') {
      EXPECT_TRUE(problems.empty()) << c.width << ": " << problems.front().message;
      EXPECT_NE(ParametersText(p, true).find(std::string("view-width=") + c.width + "\n"),
                std::string::npos)
          << c.width;
      continue;
    }
    ASSERT_FALSE(problems.empty()) << c.width;
    EXPECT_EQ(problems.front().kind, ErrorKind::kBadValue) << c.width;
    EXPECT_EQ(problems.front().key, "view-width") << c.width;
    EXPECT_EQ(problems.front().message, c.message);
  }
  // Out of the doubles' range: the double is infinite.
  RenderParameters p;
  ApplyParameter(p, {"center", {"1e400", "0"}, 1});
  EXPECT_FALSE(Validate(p.scene).empty());
}

struct PathCase {
  const char *name;
  MapFamily family;
  Perturbation perturbation;
  bool allow_imprecise;
  const char *width;
  OrbitPath path;
  bool imprecise;
  std::optional<ErrorKind> refusal;
};

class PathChoiceTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathChoiceTest, RefusesWhereTheArithmeticEnds) {
  const PathCase &c = GetParam();
  Scene scene = DeepView("-0.75", "0.1", *WideDouble::Parse(c.width), 100);
  scene.view.pixels_wide = 800;
  scene.map.family = c.family;
  scene.perturbation = c.perturbation;
  scene.allow_imprecise = c.allow_imprecise;
  const PathChoice choice = ChooseOrbitPath(scene);
  ASSERT_EQ(choice.refusal.has_value(), c.refusal.has_value())
      << (choice.refusal ? choice.refusal->message : "");
  if (c.refusal) {
    EXPECT_EQ(choice.refusal->kind, *c.refusal);
    EXPECT_EQ(Validate(scene).back().kind, *c.refusal);
    return;
  }
  EXPECT_EQ(choice.path, c.path);
  EXPECT_EQ(choice.imprecise, c.imprecise);
  EXPECT_TRUE(Validate(scene).empty());
}

constexpr auto kAuto = Perturbation::kAuto, kOn = Perturbation::kOn, kOff = Perturbation::kOff;
constexpr auto kPlain = OrbitPath::kPlain, kPerturbed = OrbitPath::kPerturbed;
constexpr auto kM = MapFamily::kMandelbrot, kShip = MapFamily::kBurningShip;

INSTANTIATE_TEST_SUITE_P(
    Table, PathChoiceTest,
    ::testing::Values(
        PathCase{"plain_while_doubles_suffice", kM, kAuto, false, "1e-10", kPlain, false, {}},
        PathCase{"perturbed_beyond", kM, kAuto, false, "1e-13", kPerturbed, false, {}},
        PathCase{"perturbed_at_1e300", kM, kAuto, false, "1e-300", kPerturbed, false, {}},
        PathCase{"perturbed_when_asked", kM, kOn, false, "1.0", kPerturbed, false, {}},
        PathCase{"off_refuses", kM, kOff, false, "1e-13", kPlain, false, ErrorKind::kImprecise},
        PathCase{"off_allowed", kM, kOff, true, "1e-13", kPlain, true, {}},
        PathCase{"ship_plain_while_doubles_suffice", kShip, kAuto, false, "1e-10", kPlain, false, {}},
        PathCase{"ship_perturbed_beyond", kShip, kAuto, false, "1e-13", kPerturbed, false, {}},
        PathCase{"ship_perturbed_when_asked", kShip, kOn, false, "1.0", kPerturbed, false, {}},
        PathCase{"ship_off_refuses", kShip, kOff, false, "1e-13", kPlain, false, ErrorKind::kImprecise},
        PathCase{"tricorn_perturbed_at_1e9000", kTricorn, kAuto, false, "1e-9000", kPerturbed, false, {}},
        PathCase{"perturbed_below_the_doubles", kM, kAuto, false, "1e-305", kPerturbed, false, {}},
        PathCase{"perturbed_at_1e9000", kM, kAuto, false, "1e-9000", kPerturbed, false, {}},
        PathCase{"off_refuses_below_the_doubles", kM, kOff, false, "1e-400", kPlain, false,
                 ErrorKind::kImprecise},
        PathCase{"off_allowed_below_the_doubles", kShip, kOff, true, "1e-400", kPlain, true, {}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace orbitshade

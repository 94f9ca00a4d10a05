// SPDX-License-Identifier: MIT
// The point maps a render iterates, one type per map, each with a static
// Iterate that the orbit loop inlines. The renderer, the tests, the
// benchmarks and the cross-target agreement runner all take the formula from
// here, so they cannot drift apart. Header-only and free of the standard
// library's complex type: the operation order below is the definition, and
// every target must round the same way.
#pragma once

#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "description/limits.h"

namespace orbitshade::maps {

using Twist = MapTwist;

// Every map type carries its traits: the family it is (whose names, with
// the Julia form's, description/limits.h gives), its degree and its twist.
// A perturbation formula, where it has one, is its Perturb (Perturbable).

// z -> z^2 + c, the 2xy term as (2x)y.
struct Quadratic {
  static constexpr MapFamily kFamily = MapFamily::kMandelbrot;
  static constexpr int kDegree = 2;
  static constexpr Twist kTwist = TwistOf(kFamily);
  static void Iterate(double &zx, double &zy, double cx, double cy) {
    const double x = zx * zx - zy * zy + cx;
    zy = 2.0 * zx * zy + cy;
    zx = x;
  }
  // The step of a difference d from a reference point Z (with the
  // difference dc of c): d -> (2Z + d) d + dc, which keeps d's own digits
  // however small it is.
  static void Perturb(double &dx, double &dy, double zx, double zy, double dcx, double dcy) {
    PerturbDoubled(dx, dy, 2.0 * zx, 2.0 * zy, dcx, dcy);
  }
  // The same step given 2Z, which the reference stores (doubling is exact).
  static void PerturbDoubled(double &dx, double &dy, double zx2, double zy2, double dcx,
                             double dcy) {
    PerturbScaled(dx, dy, dx, dy, zx2, zy2, dcx, dcy);
  }
  // The step of a difference kept as d = S w, S a power of 2: given w, d
  // itself as doubles (ds) and dc / S (wc), w -> (2Z + d) w + wc. With S = 1
  // it is the step above; with any S it rounds as that step scaled by S.
  static void PerturbScaled(double &wx, double &wy, double dsx, double dsy, double zx2,
                            double zy2, double wcx, double wcy) {
    const double ax = zx2 + dsx;
    const double ay = zy2 + dsy;
    const double x = ax * wx - ay * wy + wcx;
    wy = ax * wy + ay * wx + wcy;
    wx = x;
  }
};

// |c + d| - |c| without subtracting the two, which would lose d's digits
// to c's: d itself where c + d is on c's side of 0, else the sum's way past
// 0, 2c + d, no larger than d. Exact up to that one rounding on either side
// of the fold, and for any type with a double's comparisons.
template <class T> T DiffAbs(const T &c, const T &d) {
  const T s = c + d;
  const T t = 2.0 * c + d;
  return c >= 0.0 ? (s < 0.0 ? -t : d) : (s > 0.0 ? t : -d);
}

// DiffAbs of both parts of a difference at once, (dx, dy) replaced by
// (DiffAbs(cx, dx), DiffAbs(cy, dy)). Where SSE2 is there, in one register
// and without branches (the signs of a reference's points follow no
// pattern a predictor could learn), and with a short chain from d: with
// S the sign of c, DiffAbs is the larger of S d and -S (2c + d), their
// difference being 2S(c + d). Where the two are equal they are the same
// number, so the results are DiffAbs's.
inline void DiffAbsPair(double cx, double cy, double &dx, double &dy) {
#if defined(__SSE2__)
  // d in two loads: a loop that stored its parts one by one has them
  // forwarded, where one load of both would wait for the stores to land.
  const __m128d c = _mm_set_pd(cy, cx), d = _mm_unpacklo_pd(_mm_set_sd(dx), _mm_set_sd(dy));
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d negative = _mm_andnot_pd(_mm_cmpge_pd(c, _mm_setzero_pd()), sign);
  const __m128d t = _mm_add_pd(_mm_add_pd(c, c), d);
  // The second operand where they are equal or one is not a number, as
  // DiffAbs has it.
  const __m128d f = _mm_max_pd(_mm_xor_pd(t, _mm_xor_pd(negative, sign)), _mm_xor_pd(d, negative));
  dx = _mm_cvtsd_f64(f);
  dy = _mm_cvtsd_f64(_mm_unpackhi_pd(f, f));
#else
  dx = DiffAbs(cx, dx);
  dy = DiffAbs(cy, dy);
#endif
}

// The Burning Ship: z -> (|Re z| + i |Im z|)^2 + c.
struct BurningShip {
  static constexpr MapFamily kFamily = MapFamily::kBurningShip;
  static constexpr int kDegree = 2;
  static constexpr Twist kTwist = TwistOf(kFamily);
  static void Iterate(double &zx, double &zy, double cx, double cy) {
    const double ax = std::fabs(zx);
    const double ay = std::fabs(zy);
    const double x = ax * ax - ay * ay + cx;
    zy = 2.0 * ax * ay + cy;
    zx = x;
  }
  // The step of a difference d from a reference point Z: the fold of Z + d
  // less the fold of Z, part by part by DiffAbs, then Quadratic's step of
  // that folded difference beside the folded reference, which is what the
  // map squares. Right on both sides of either fold, where the sample and
  // the reference fall apart.
  static void Perturb(double &dx, double &dy, double zx, double zy, double dcx, double dcy) {
    PerturbDoubled(dx, dy, zx, zy, 2.0 * zx, 2.0 * zy, dcx, dcy);
  }
  // The same step given 2Z as well, which the reference stores.
  static void PerturbDoubled(double &dx, double &dy, double zx, double zy, double zx2, double zy2,
                             double dcx, double dcy) {
    DiffAbsPair(zx, zy, dx, dy);
    Quadratic::PerturbDoubled(dx, dy, std::fabs(zx2), std::fabs(zy2), dcx, dcy);
  }
  // The step of d = S w as Quadratic::PerturbScaled has it, given S and
  // 1/S: the fold over S is DiffAbs of Z / S and w, whose tests do not
  // depend on the scale, and which rounds as the fold of d over S.
  static void PerturbScaled(double &wx, double &wy, double zx, double zy, double zx2, double zy2,
                            double scale, double inverse, double wcx, double wcy) {
    DiffAbsPair(zx * inverse, zy * inverse, wx, wy);
    Quadratic::PerturbScaled(wx, wy, scale * wx, scale * wy, std::fabs(zx2), std::fabs(zy2), wcx,
                             wcy);
  }
};

// The Tricorn (Mandelbar): z -> conj(z)^2 + c.
struct Tricorn {
  static constexpr MapFamily kFamily = MapFamily::kTricorn;
  static constexpr int kDegree = 2;
  static constexpr Twist kTwist = TwistOf(kFamily);
  static void Iterate(double &zx, double &zy, double cx, double cy) {
    const double x = zx * zx - zy * zy + cx;
    zy = -2.0 * zx * zy + cy;
    zx = x;
  }
  // conj(Z + d)^2 - conj(Z)^2 = conj((2Z + d) d): Quadratic's step with the
  // imaginary part negated before dc is added.
  static void Perturb(double &dx, double &dy, double zx, double zy, double dcx, double dcy) {
    PerturbDoubled(dx, dy, 2.0 * zx, 2.0 * zy, dcx, dcy);
  }
  static void PerturbDoubled(double &dx, double &dy, double zx2, double zy2, double dcx,
                             double dcy) {
    PerturbScaled(dx, dy, dx, dy, zx2, zy2, dcx, dcy);
  }
  static void PerturbScaled(double &wx, double &wy, double dsx, double dsy, double zx2,
                            double zy2, double wcx, double wcy) {
    const double ax = zx2 + dsx;
    const double ay = zy2 + dsy;
    const double x = ax * wx - ay * wy + wcx;
    wy = wcy - (ax * wy + ay * wx);
    wx = x;
  }
};

// z^d by binary powering from the top bit: an even power squares the half
// power, an odd one multiplies the power below by z. A square is
// (x^2 - y^2) + i (2x)y; a product (ac - bd) + i (ad + bc).
template <int D> struct Power {
  static void Of(double x, double y, double &px, double &py) {
    if constexpr (D == 1) {
      px = x;
      py = y;
    } else if constexpr (D % 2 == 0) {
      double hx, hy;
      Power<D / 2>::Of(x, y, hx, hy);
      px = hx * hx - hy * hy;
      py = 2.0 * hx * hy;
    } else {
      double lx, ly;
      Power<D - 1>::Of(x, y, lx, ly);
      px = lx * x - ly * y;
      py = lx * y + ly * x;
    }
  }
};

// The Multibrot of degree D: z -> z^D + c.
template <int D> struct Multibrot {
  static_assert(D >= kMinMultibrotPower && D <= kMaxMultibrotPower);
  static constexpr MapFamily kFamily = MapFamily::kMultibrot;
  static constexpr int kDegree = D;
  static constexpr Twist kTwist = TwistOf(kFamily);
  static void Iterate(double &zx, double &zy, double cx, double cy) {
    double px, py;
    Power<D>::Of(zx, zy, px, py);
    zx = px + cx;
    zy = py + cy;
  }
  // (Z + d)^D - Z^D + dc as a polynomial in d, by Horner's rule from the
  // top: each coefficient is binomial(D, k) Z^(D-k).
  static void Perturb(double &dx, double &dy, double zx, double zy, double dcx, double dcy) {
    PerturbScaled(dx, dy, dx, dy, zx, zy, dcx, dcy);
  }
  // The same for d = S w as Quadratic::PerturbScaled has it: the
  // polynomial's value over d from d as doubles (ds), times w, plus dc / S.
  static void PerturbScaled(double &wx, double &wy, double dsx, double dsy, double zx, double zy,
                            double wcx, double wcy) {
    double powers_x[D], powers_y[D]; // Z^0 .. Z^(D-1)
    powers_x[0] = 1.0;
    powers_y[0] = 0.0;
    for (int k = 1; k < D; ++k) {
      powers_x[k] = powers_x[k - 1] * zx - powers_y[k - 1] * zy;
      powers_y[k] = powers_x[k - 1] * zy + powers_y[k - 1] * zx;
    }
    double px = 1.0, py = 0.0;
    double binomial = 1.0; // binomial(D, k) as k falls from D
    for (int k = D - 1; k >= 1; --k) {
      binomial = binomial * (k + 1) / (D - k);
      const double x = px * dsx - py * dsy + binomial * powers_x[D - k];
      py = px * dsy + py * dsx + binomial * powers_y[D - k];
      px = x;
    }
    const double x = px * wx - py * wy + wcx;
    wy = px * wy + py * wx + wcy;
    wx = x;
  }
};

// The maps a render can iterate, one type each: what the dispatch, the
// reference orbits, the loops compiled apart and the tests go through.
template <class... Maps> struct MapList {};

namespace list_detail {
template <int... K> MapList<Multibrot<kMinMultibrotPower + K>...> Multibrots(std::integer_sequence<int, K...>);
template <class... A, class... B> MapList<A..., B...> Join(MapList<A...>, MapList<B...>);
} // namespace list_detail

using AllMaps = decltype(list_detail::Join(
    MapList<Quadratic, BurningShip, Tricorn>{},
    list_detail::Multibrots(std::make_integer_sequence<int, kMaxMultibrotPower - kMinMultibrotPower + 1>{})));

// Where an orbit starts: the Mandelbrot form iterates from z = 0 with c the
// point; the Julia form from z = the point with c fixed.
struct OrbitStart {
  double zx, zy, cx, cy;
};

inline OrbitStart StartAt(double re, double im, bool julia, double julia_re, double julia_im) {
  return julia ? OrbitStart{re, im, julia_re, julia_im} : OrbitStart{0.0, 0.0, re, im};
}

// The escape test every map shares: |z|^2 above the squared radius.
inline bool Escaped(double zx, double zy, double radius_squared) {
  return zx * zx + zy * zy > radius_squared;
}

} // namespace orbitshade::maps

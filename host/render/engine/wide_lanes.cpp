// SPDX-License-Identifier: MIT
#include "engine/wide_lanes.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "description/limits.h"
#include "description/wide_double.h"

namespace orbitshade {

// The wide loop has the one build: the lanes' shared parts of the host's.
namespace lanes_common = ORBITSHADE_LANE_BUILD::lanes_common;

namespace wide_lanes_detail {

constexpr double Pow2(int k) {
  double x = 1.0;
  for (; k > 0; --k)
    x *= 2.0;
  for (; k < 0; ++k)
    x *= 0.5;
  return x;
}

// Subnormal operands and results cost the processor dozens of cycles, so
// no quantity of an ordinary iteration is allowed near them: |w| stays
// within 2^-128 to 2^128, the scale renewed when it leaves; d as doubles is
// zero once the scale is below 2^-894 (|d| < 2^-766: nothing beside a
// reference point above 2^-700, and the fix-up takes the steps beside one
// below); dc over the scale is zero once below 2^-960.
inline constexpr double kWindowLow = Pow2(-256); // of |w|^2
inline constexpr double kWindowHigh = Pow2(256);
inline constexpr std::int64_t kLeastScale = -894;
inline constexpr double kLeastTerm = Pow2(-960);
// Squares of differences and points from this size up are normal doubles
// with room to spare: the loop and the fix-up decide there in doubles, as
// the plain loop does, and WideDouble would round alike.
inline constexpr double kDoublesHold = Pow2(-1000);

template <class Map> struct Limits {
  static constexpr int kDegree = Map::kDegree;
  // Below this log2 of |Z|^2 + |d|^2 a step's products, about
  // max(|Z|, |d|)^(D-1) times w, come within 60 bits of the subnormals:
  // the fix-up takes the step. As a double (zero where below them).
  static constexpr int kCarefulLog2 = -2 * 834 / (kDegree - 1);
  static constexpr double kCareful = Pow2(kCarefulLog2);
  // The iteration's test calls the fix-up once |z|^2 falls below this, for
  // the steps it takes and for the rebasing d as doubles cannot tell.
  static constexpr double kSlack = 4 * kCareful > kDoublesHold ? 4 * kCareful : kDoublesHold;
  // From this |z|^2 and |d|^2 up the loop rebases in doubles itself: the
  // next step, from the orbit through 0, is one doubles take.
  static constexpr double kHold = kCareful > kDoublesHold ? kCareful : kDoublesHold;
};

struct WideComplex {
  WideDouble re, im;
};

inline WideComplex operator+(const WideComplex &a, const WideComplex &b) {
  return {a.re + b.re, a.im + b.im};
}
inline WideComplex operator*(const WideComplex &a, const WideComplex &b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline WideDouble Norm(const WideComplex &a) { return a.re * a.re + a.im * a.im; }

// One step of the difference, (Z + d)^D - Z^D + dc, wholly in WideDouble:
// the polynomial of the doubles' step, by Horner's rule; for the folding
// and conjugating maps, that of their doubles' step.
template <class Map>
WideComplex ExactStep(const WideComplex &z, const WideComplex &d, const WideComplex &dc) {
  if constexpr (Map::kTwist == maps::Twist::kFold) {
    const WideComplex folded{maps::DiffAbs(z.re, d.re), maps::DiffAbs(z.im, d.im)};
    const WideComplex at{z.re < 0.0 ? -z.re : z.re, z.im < 0.0 ? -z.im : z.im};
    return ExactStep<maps::Quadratic>(at, folded, dc);
  } else if constexpr (Map::kTwist == maps::Twist::kConjugate) {
    const WideComplex step = ExactStep<maps::Quadratic>(z, d, {0.0, 0.0});
    return {step.re + dc.re, dc.im - step.im};
  } else {
    constexpr int D = Map::kDegree;
    WideComplex powers[D]; // Z^0 .. Z^(D-1)
    powers[0] = {1.0, 0.0};
    for (int k = 1; k < D; ++k)
      powers[k] = powers[k - 1] * z;
    WideComplex p{1.0, 0.0};
    double binomial = 1.0;
    for (int k = D - 1; k >= 1; --k) {
      binomial = binomial * (k + 1) / (D - k);
      p = p * d + powers[D - k] * WideComplex{binomial, 0.0};
    }
    return p * d + dc;
  }
}

inline double Ldexp(double x, std::int64_t exponent) {
  return std::ldexp(x, static_cast<int>(std::clamp<std::int64_t>(exponent, -1100, 1100)));
}

// x / 2^exponent as a double.
inline double Part(const WideDouble &x, std::int64_t exponent) {
  return Ldexp(x.mantissa(), x.exponent() - exponent);
}

// One orbit in flight, beside the reference's point at `z`; it rebases
// where it would step past `last`.
struct Lane {
  double wx, wy;   // the difference over the scale
  double dsx, dsy; // the difference itself as doubles, or zero (kLeastScale)
  double wcx, wcy; // dc over the scale, or zero (kLeastTerm)
  double scale;    // S = 2^exponent, or zero (kLeastScale)
  double inverse;  // 1 / S, at most 2^1000
  double inverse2; // 1 / S^2, at most 2^1000: the rebasing test is |z|^2 / S^2 < |w|^2
  double slack;    // Limits::kSlack, or +inf to call the fix-up next time
  const double *z;
  const double *last;
  OrbitState *state;
  OrbitRoutine step;
  OrbitEngine *engine;
  std::int64_t exponent;
  double dcx, dcy; // dc over 2^work.exponent: the sample's offset, or 0 for Julia
  int32_t done;    // iterations made
  int sample;
};

// The scale 2^exponent and what follows from it.
inline void SetScale(Lane &l, std::int64_t exponent, std::int64_t dc_exponent) {
  l.exponent = exponent;
  l.scale = exponent < kLeastScale ? 0.0 : Ldexp(1.0, exponent);
  l.inverse = Ldexp(1.0, std::min<std::int64_t>(-exponent, 1000));
  l.inverse2 = Ldexp(1.0, std::min<std::int64_t>(-2 * exponent, 1000));
  const double wcx = Ldexp(l.dcx, dc_exponent - exponent), wcy = Ldexp(l.dcy, dc_exponent - exponent);
  l.wcx = std::fabs(wcx) < kLeastTerm ? 0.0 : wcx;
  l.wcy = std::fabs(wcy) < kLeastTerm ? 0.0 : wcy;
}

inline void SetW(Lane &l, double wx, double wy) {
  l.wx = wx;
  l.wy = wy;
  l.dsx = l.scale * wx;
  l.dsy = l.scale * wy;
}

// Sets `lane` to go on from the exact difference `d` beside the reference
// point at `z`: a scale that brings |w| near 1, w, d as doubles and dc
// over the scale. Where the next step is one doubles cannot take, it is
// taken here, and handed to the loop as that step's constant term with w
// = 0 (the step then gives exactly it), the fix-up called again after it.
template <class Map>
__attribute__((noinline, cold)) void Settle(Lane &l, WideComplex d, const double *z,
                                            std::int64_t dc_exponent) {
  l.z = z;
  const WideComplex dc{WideDouble::Scaled(l.dcx, dc_exponent), WideDouble::Scaled(l.dcy, dc_exponent)};
  const WideComplex at{z[0], z[1]};
  // From a zero difference (a Mandelbrot orbit's start) the loop's step
  // gives dc exactly whatever the reference point.
  const bool nonzero = d.re.mantissa() != 0.0 || d.im.mantissa() != 0.0;
  const bool careful = nonzero && (Norm(at) + Norm(d)).Log2() < Limits<Map>::kCarefulLog2;
  if (careful)
    d = ExactStep<Map>(at, d, dc);
  // The scale: the larger part's exponent, or dc's for a zero difference.
  std::int64_t exponent = l.exponent;
  const WideComplex &sized = careful || nonzero ? d : dc;
  if (sized.re.mantissa() != 0.0 || sized.im.mantissa() != 0.0) {
    const std::int64_t re = sized.re.mantissa() != 0.0 ? sized.re.exponent() : sized.im.exponent();
    const std::int64_t im = sized.im.mantissa() != 0.0 ? sized.im.exponent() : sized.re.exponent();
    exponent = std::max(re, im);
  }
  SetScale(l, exponent, dc_exponent);
  const double wx = Part(d.re, exponent), wy = Part(d.im, exponent);
  if (careful) {
    SetW(l, 0.0, 0.0);
    l.wcx = wx;
    l.wcy = wy;
    l.slack = std::numeric_limits<double>::infinity();
  } else {
    SetW(l, wx, wy);
    l.slack = Limits<Map>::kSlack;
  }
}

// Settle for a difference of normal doubles with a step doubles can take.
template <class Map>
inline void SettleInDoubles(Lane &l, double dx, double dy, const double *z, std::int64_t dc_exponent) {
  l.z = z;
  int exponent = 0;
  std::frexp(std::fabs(dx) > std::fabs(dy) ? dx : dy, &exponent);
  SetScale(l, exponent, dc_exponent);
  SetW(l, std::ldexp(dx, -exponent), std::ldexp(dy, -exponent));
  l.slack = Limits<Map>::kSlack;
}

// After an iteration that gave w = (wx, wy) beside the reference point at
// `z`: rebases where the orbit is nearer 0 than the reference, or at the
// reference's end, exactly, renews the scale, and takes the next step where
// doubles cannot.
template <class Map>
__attribute__((noinline, cold)) void FixUp(Lane &l, double wx, double wy, const double *z,
                                           const double *rebase, const double *rebase_last,
                                           std::int64_t dc_exponent) {
  if (!std::isfinite(wx) || !std::isfinite(wy)) {
    // An orbit past the doubles' range escapes; a NaN runs on as in doubles.
    SetW(l, wx, wy);
    l.z = z;
    return;
  }
  const double dsx = l.scale * wx, dsy = l.scale * wy;
  const double zx = z[0] + dsx, zy = z[1] + dsy;
  const double zz = zx * zx + zy * zy, w2 = wx * wx + wy * wy;
  if (!(z == l.last || zz * l.inverse2 < w2 || zz < l.slack)) {
    // Only |w| has left its window: a new scale.
    int k = 0;
    std::frexp(std::fabs(wx) > std::fabs(wy) ? wx : wy, &k);
    SetScale(l, l.exponent + k, dc_exponent);
    SetW(l, std::ldexp(wx, -k), std::ldexp(wy, -k));
    l.z = z;
    return;
  }
  const double dd = dsx * dsx + dsy * dsy;
  if (dd >= kDoublesHold && zz >= kDoublesHold) {
    // The plain loop's decision, in its doubles.
    double dx = dsx, dy = dsy;
    if (z == l.last || zz < dd) {
      dx = zx;
      dy = zy;
      z = rebase;
      l.last = rebase_last;
    }
    if (z[0] * z[0] + z[1] * z[1] + dx * dx + dy * dy >= Limits<Map>::kCareful)
      return SettleInDoubles<Map>(l, dx, dy, z, dc_exponent);
    return Settle<Map>(l, {dx, dy}, z, dc_exponent);
  }
  WideComplex d{WideDouble::Scaled(wx, l.exponent), WideDouble::Scaled(wy, l.exponent)};
  const WideComplex point = WideComplex{z[0], z[1]} + d;
  if (z == l.last || Norm(point) < Norm(d)) {
    // As in the other loops: the point itself, from the orbit through 0.
    d = point;
    z = rebase;
    l.last = rebase_last;
  }
  Settle<Map>(l, d, z, dc_exponent);
}

struct Run {
  const WidePerturbedWork &work;
  lanes_common::SampleFeed feed{work.samples};
  Lane lanes[kMaxLanes] = {};
  void (*settle)(Lane &, WideComplex, const double *, std::int64_t);

  // Starts the next sample's orbit on `lane`; false when none is left.
  bool Refill(Lane &lane) {
    const int sample = feed.Take();
    if (sample < 0)
      return false;
    const SamplePoint d = feed.work.points[sample];
    const auto full = [&](double centre, double offset) {
      return centre + WideDouble::Scaled(offset, work.exponent).ToDouble();
    };
    const PerturbedStart s =
        lane.engine->BeginPerturbed(d.re, d.im, full(work.center_re, d.re), full(work.center_im, d.im));
    lane.dcx = s.dcx;
    lane.dcy = s.dcy;
    lane.exponent = work.exponent;
    lane.last = work.reference->main.data() + work.reference->stride * work.reference->main_length;
    lane.state = &lane.engine->state();
    lane.step = lane.engine->step();
    lane.done = 0;
    lane.sample = sample;
    settle(lane,
           {WideDouble::Scaled(s.dx, work.exponent), WideDouble::Scaled(s.dy, work.exponent)},
           work.reference->main.data(), work.exponent);
    return true;
  }
};

// One round: each lane's iteration, as perturbed_lanes.h has it.
template <class Map, int K, bool kChecked>
ORBITSHADE_SCALAR_CHAIN inline __attribute__((always_inline)) unsigned
Round(Lane *lanes, double bailout_squared, int32_t maxiter, const double *rebase,
      const double *rebase_last, std::int64_t dc_exponent, bool &at_limit, int32_t ahead) {
  unsigned escaped = 0;
#pragma GCC unroll 4
  for (int k = 0; k < K; ++k) {
    Lane &l = lanes[k];
    double wx = l.wx, wy = l.wy;
    const double *z = l.z;
    ReferenceStep<Map>::PerturbScaled(wx, wy, l.dsx, l.dsy, z, l.scale, l.inverse, l.wcx, l.wcy);
    z += ReferenceStep<Map>::kStride;
    const double dsx = l.scale * wx;
    const double dsy = l.scale * wy;
    const double zx = z[0] + dsx;
    const double zy = z[1] + dsy;
    const int32_t i = l.done + ahead;
    escaped |= static_cast<unsigned>(maps::Escaped(zx, zy, bailout_squared)) << k;
    if (kChecked)
      at_limit |= i + 1 == maxiter;
    const double zz = zx * zx + zy * zy;
    const double w2 = wx * wx + wy * wy;
    const bool in_window = w2 < kWindowHigh && w2 > kWindowLow;
    if ((kChecked && z == l.last) || zz * l.inverse2 < w2 || zz < l.slack || !in_window) {
      const double dd = dsx * dsx + dsy * dsy;
      if (in_window && l.slack == Limits<Map>::kSlack && zz >= Limits<Map>::kHold &&
          dd >= Limits<Map>::kHold) {
        // Where doubles hold it all, the plain loop's rebasing; the scale
        // stays, and w becomes the point over it.
        const bool rebased = (kChecked && z == l.last) || zz < dd;
        l.wx = rebased ? zx * l.inverse : wx;
        l.wy = rebased ? zy * l.inverse : wy;
        l.dsx = rebased ? zx : dsx;
        l.dsy = rebased ? zy : dsy;
        l.z = rebased ? rebase : z;
        if (rebased)
          l.last = rebase_last;
      } else {
        FixUp<Map>(l, wx, wy, z, rebase, rebase_last, dc_exponent);
      }
    } else {
      l.wx = wx;
      l.wy = wy;
      l.dsx = dsx;
      l.dsy = dsy;
      l.z = z;
    }
    if (kChecked)
      l.done = i + 1;
    OrbitState *state = l.state;
    PlacePoint(*state, zx, zy);
    state->iteration = i;
    l.step(state);
  }
  return escaped;
}

template <class Map> void Drive(Run &run, int live);

// As perturbed_lanes.h drives its lanes: rounds without the end tests
// while no lane can meet its reference's end or the iteration limit.
template <class Map, int K> ORBITSHADE_SCALAR_CHAIN void DriveLanes(Run &run) {
  const LaneWork &w = run.work.samples;
  const int32_t maxiter = w.engines[0]->maxiter();
  const double bailout_squared = w.engines[0]->bailout_squared();
  const double *const rebase = run.work.reference->Rebase();
  const int32_t rebase_length = run.work.reference->RebaseLength();
  const double *const rebase_last = rebase + ReferenceStep<Map>::kStride * rebase_length;
  const std::int64_t dc_exponent = run.work.exponent;
  for (;;) {
    int32_t unchecked = rebase_length;
    for (int k = 0; k < K; ++k) {
      const Lane &l = run.lanes[k];
      const int32_t to_end = static_cast<int32_t>((l.last - l.z) / ReferenceStep<Map>::kStride);
      const int32_t to_limit = maxiter - l.done;
      unchecked = to_end < unchecked ? to_end : unchecked;
      unchecked = to_limit < unchecked ? to_limit : unchecked;
    }
    bool at_limit = false;
    unsigned escaped = 0;
    int32_t rounds = 0;
    while (rounds < unchecked - 1 && escaped == 0)
      escaped = Round<Map, K, false>(run.lanes, bailout_squared, maxiter, rebase, rebase_last,
                                     dc_exponent, at_limit, rounds++);
    for (int k = 0; k < K; ++k)
      run.lanes[k].done += rounds;
    if (escaped == 0)
      escaped = Round<Map, K, true>(run.lanes, bailout_squared, maxiter, rebase, rebase_last,
                                    dc_exponent, at_limit, 0);
    if (escaped == 0 && !at_limit)
      continue;
    const int live = lanes_common::Retire<K>(run, [&](int k, const Lane &l) {
      return (escaped >> k & 1u) != 0 || l.done == maxiter;
    });
    if (live < K)
      return Drive<Map>(run, live);
  }
}

template <class Map> void Drive(Run &run, int live) {
  lanes_common::ForLanes(live, [&run](auto k) { DriveLanes<Map, decltype(k)::value>(run); });
}

} // namespace wide_lanes_detail

// One lane is the same loop with one orbit in it.
template <class Map> bool RunWidePerturbedSamples(const WidePerturbedWork &work) {
  assert(work.reference->stride == ReferenceStep<Map>::kStride);
  const LaneWork &w = work.samples;
  if (w.engines[0]->maxiter() < 1) {
    // No iteration: each orbit begins and ends.
    for (int i = 0; i < w.count; ++i) {
      if (w.stopped != nullptr && w.stopped(w.stop_context))
        return false;
      const SamplePoint d = w.points[i];
      w.engines[0]->Begin(work.center_re + WideDouble::Scaled(d.re, work.exponent).ToDouble(),
                          work.center_im + WideDouble::Scaled(d.im, work.exponent).ToDouble());
      w.out[i] = w.engines[0]->End(0);
    }
    return true;
  }
  wide_lanes_detail::Run run{work, {work.samples}, {}, &wide_lanes_detail::Settle<Map>};
  wide_lanes_detail::Drive<Map>(run, lanes_common::StartLanes(run, std::max(1, w.lanes)));
  return run.feed.next == w.count;
}

// The loop of every map, for the dispatch in the other files to call.
template <class... Maps> constexpr auto EveryLoop(maps::MapList<Maps...>) {
  return std::array{&RunWidePerturbedSamples<Maps>...};
}
[[gnu::used]] constexpr auto kEveryLoop = EveryLoop(maps::AllMaps{});

} // namespace orbitshade

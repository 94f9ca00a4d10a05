// SPDX-License-Identifier: MIT
#include "session/inside_probe.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/map_dispatch.h"
#include "engine/orbit_engine.h"
#include "engine/sample_grid.h"
#include "render_error.h"

namespace orbitshade {

namespace {

template <class Map> constexpr int kDegree = 2;
template <int D> constexpr int kDegree<maps::Multibrot<D>> = D;

// Watches one orbit for a contracting stretch that comes back near its
// start, the starts at the powers of two, so that every cycle length is
// met once the stretch is longer than its start's distance to the cycle.
template <int Degree> class CycleWatch {
public:
  // The point after iteration `count` (from 1), (x, y), and the one
  // before it, (px, py): true once the orbit is recognised.
  bool Step(int count, double px, double py, double x, double y) {
    if (watching_) {
      const double r2 = px * px + py * py;
      least_ = r2 < least_ ? r2 : least_;
      // |f'(z)|^2 = (d |z|^(d-1))^2.
      double factor = Degree * Degree;
      for (int k = 1; k < Degree; ++k)
        factor *= r2;
      contraction_ *= factor;
      const double dx = x - sx_, dy = y - sy_;
      if (contraction_ < kInsideContraction * kInsideContraction &&
          dx * dx + dy * dy <= kInsideReturn * kInsideReturn * least_)
        return true;
    }
    if (count == next_) {
      sx_ = x;
      sy_ = y;
      contraction_ = 1.0;
      least_ = std::numeric_limits<double>::infinity();
      next_ = next_ > std::numeric_limits<int>::max() / 2 ? std::numeric_limits<int>::max() : 2 * next_;
      watching_ = true;
    }
    return false;
  }

private:
  bool watching_ = false;
  int next_ = 1;
  double sx_ = 0, sy_ = 0;
  double contraction_ = 1.0; // |derivative|^2 of the map from the start to here
  double least_ = 0;         // the least |z|^2 on the way
};

enum class Ending { kEscaped, kInside, kLimit };

// The iterations at which |z| came nearer 0 than ever before: the periods
// of the components the orbit's c may lie in, the last the likeliest.
class Partials {
public:
  static constexpr int kKept = 3;
  void See(int count, double x, double y) {
    const double r2 = x * x + y * y;
    if (!(r2 < least_))
      return;
    least_ = r2;
    for (int k = kKept - 1; k > 0; --k)
      periods_[k] = periods_[k - 1];
    periods_[0] = count;
  }
  const int *periods() const { return periods_; }

private:
  double least_ = std::numeric_limits<double>::infinity();
  int periods_[kKept] = {};
};

// The maps z^d + c, for which f' = d z^(d-1) and the perturbed step is the
// one RunPerturbed takes; the folding maps are neither.
template <class Map> constexpr bool kHolomorphic = false;
template <> constexpr bool kHolomorphic<maps::Quadratic> = true;
template <int D> constexpr bool kHolomorphic<maps::Multibrot<D>> = true;

// z^(d-1) for the map's degree d.
template <class Map> void BelowPower(double x, double y, double &px, double &py) {
  if constexpr (kDegree<Map> == 2) {
    px = x;
    py = y;
  } else {
    maps::Power<kDegree<Map> - 1>::Of(x, y, px, py);
  }
}

// Whether an orbit near (x, y) after its run is drawn into a cycle of one
// of the periods given: Newton's method finds a point that f^p keeps
// where it is, and the cycle attracts when (f^p)' there is below 1. Where
// an orbit creeps into its cycle over millions of iterations (near the
// edge of a component), the cycle is found within a few steps all the
// same. For holomorphic maps only.
template <class Map> bool AttractingCycle(double cx, double cy, double x, double y, const int *periods, int limit) {
  constexpr int kSteps = 12;
  constexpr double kMargin = 1e-6;
  int budget = 4 * limit; // iterations Newton may spend, at most 4 runs of the orbit
  for (int k = 0; k < Partials::kKept && periods[k] > 0; ++k) {
    const int p = periods[k];
    double wx = x, wy = y;
    for (int step = 0; step < kSteps && budget >= p; ++step, budget -= p) {
      // f^p(w) and its derivative.
      double zx = wx, zy = wy, dx = 1.0, dy = 0.0;
      for (int i = 0; i < p; ++i) {
        double px, py;
        BelowPower<Map>(zx, zy, px, py);
        const double ex = kDegree<Map> * (px * dx - py * dy), ey = kDegree<Map> * (px * dy + py * dx);
        dx = ex;
        dy = ey;
        Map::Iterate(zx, zy, cx, cy);
      }
      if (!std::isfinite(zx + zy + dx + dy))
        break;
      const double lambda2 = dx * dx + dy * dy;
      // w -= (f^p(w) - w) / ((f^p)'(w) - 1)
      const double gx = zx - wx, gy = zy - wy, hx = dx - 1.0, hy = dy;
      const double h2 = hx * hx + hy * hy;
      if (!(h2 > 0))
        break;
      const double sx = (gx * hx + gy * hy) / h2, sy = (gy * hx - gx * hy) / h2;
      wx -= sx;
      wy -= sy;
      const double scale = std::max(1.0, wx * wx + wy * wy);
      if (sx * sx + sy * sy <= 1e-24 * scale)
        return lambda2 < (1 - kMargin) * (1 - kMargin);
    }
  }
  return false;
}

// The map alone in doubles, as the plain loop runs it. `tried` is the
// period Newton's method last started from for this orbit: a longer run
// with no new one tries no cycle again.
template <class Map> Ending PlainOrbit(const Scene &scene, double re, double im, int limit, int &tried) {
  const maps::OrbitStart s = maps::StartAt(re, im, scene.map.julia, scene.map.julia_c.re, scene.map.julia_c.im);
  const double bailout_squared = scene.bailout * scene.bailout;
  double zx = s.zx, zy = s.zy;
  CycleWatch<kDegree<Map>> watch;
  Partials partials;
  for (int i = 0; i < limit; ++i) {
    const double px = zx, py = zy;
    Map::Iterate(zx, zy, s.cx, s.cy);
    if (maps::Escaped(zx, zy, bailout_squared))
      return Ending::kEscaped;
    if (watch.Step(i + 1, px, py, zx, zy))
      return Ending::kInside;
    partials.See(i + 1, zx, zy);
  }
  if constexpr (kHolomorphic<Map>) {
    if (partials.periods()[0] != tried) {
      tried = partials.periods()[0];
      if (AttractingCycle<Map>(s.cx, s.cy, zx, zy, partials.periods(), limit))
        return Ending::kInside;
    }
  }
  return Ending::kLimit;
}

// The map alone as a difference (d_re, d_im) from `reference`, as the
// perturbed loop runs it (OrbitEngine::RunPerturbed).
template <class Map>
Ending PerturbedOrbit(const Scene &scene, const ReferenceOrbit &reference, double d_re, double d_im, int limit) {
  const bool julia = scene.map.julia;
  double dx = julia ? d_re : 0.0, dy = julia ? d_im : 0.0;
  const double dcx = julia ? 0.0 : d_re, dcy = julia ? 0.0 : d_im;
  constexpr int kStride = ReferenceStep<Map>::kStride;
  const double *z = reference.main.data();
  const double *last = z + kStride * reference.main_length;
  const double bailout_squared = scene.bailout * scene.bailout;
  double px = z[0] + dx, py = z[1] + dy;
  CycleWatch<kDegree<Map>> watch;
  for (int i = 0; i < limit; ++i) {
    ReferenceStep<Map>::Perturb(dx, dy, z, dcx, dcy);
    z += kStride;
    const double zx = z[0] + dx, zy = z[1] + dy;
    if (maps::Escaped(zx, zy, bailout_squared))
      return Ending::kEscaped;
    if (watch.Step(i + 1, px, py, zx, zy))
      return Ending::kInside;
    px = zx;
    py = zy;
    if (z == last || zx * zx + zy * zy < dx * dx + dy * dy) {
      dx = zx;
      dy = zy;
      z = reference.Rebase();
      last = z + kStride * reference.RebaseLength();
    }
  }
  return Ending::kLimit;
}

// Whether c lies inside the Mandelbrot set's main cardioid or its period-2
// disc, by their equations, with a margin far above what rounding c and
// the equations to doubles can move them: near the cusp of those, orbits
// take millions of iterations to settle, more than any watch of them.
bool InMainComponents(double x, double y) {
  constexpr double kMargin = 1e-12;
  const double a = x - 0.25, q = a * a + y * y;
  if (q * (q + a) - 0.25 * y * y < -kMargin)
    return true;
  return (x + 1.0) * (x + 1.0) + y * y - 0.0625 < -kMargin;
}

} // namespace

InsideProbe::InsideProbe(const Scene &scene, const PixelRect &rect, const PathChoice &path)
    : scene_(scene), rect_(rect), perturbed_(path.path == OrbitPath::kPerturbed),
      wide_(perturbed_ && WideDifferences(scene.view)),
      fates_(static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height), Fate::kUnknown),
      tried_(fates_.size(), 0) {}

std::uint64_t InsideProbe::Inside(int limit, const ReferenceOrbit *reference, const std::stop_token &stop) {
  if (limit <= run_to_ || (perturbed_ && reference == nullptr))
    return inside_;
  const SampleGrid grid(scene_.view);
  const bool components = scene_.map.family == MapFamily::kMandelbrot && !scene_.map.julia;
  WithMap(scene_.map, [&](auto map) {
    using Map = decltype(map);
    std::size_t i = 0;
    for (int y = rect_.y; y < rect_.y + rect_.height; ++y) {
      if (stop.stop_requested())
        throw RenderError(ErrorKind::kCancelled, "the render was cancelled");
      for (int x = rect_.x; x < rect_.x + rect_.width; ++x, ++i) {
        if (fates_[i] != Fate::kUnknown)
          continue;
        Ending ending = Ending::kLimit;
        if (components && InMainComponents(grid.Re(x, 0), grid.Im(y, 0))) {
          ending = Ending::kInside;
        } else if (wide_) {
        } else if (!perturbed_) {
          ending = PlainOrbit<Map>(scene_, grid.Re(x, 0), grid.Im(y, 0), limit, tried_[i]);
        } else if constexpr (kHolomorphic<Map>) {
          ending = PerturbedOrbit<Map>(scene_, *reference, grid.OffRe(x, 0), grid.OffIm(y, 0), limit);
        }
        if (ending == Ending::kEscaped)
          fates_[i] = Fate::kEscaped;
        else if (ending == Ending::kInside) {
          fates_[i] = Fate::kInside;
          ++inside_;
        }
      }
    }
  });
  run_to_ = limit;
  return inside_;
}

} // namespace orbitshade

// SPDX-License-Identifier: MIT
// Runs one fixed set of orbits through every method of every plug-in and
// writes every result field, bit for bit, one line each:
//
//   <library> <row> <case> <field> <16 hex digits>
//
// The same program is built for every target; comparing its outputs shows
// where the targets agree to the bit and where the C libraries' log, atan
// and sin differ.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "orbitshade/plugin_abi.h"
#include "plugin_library.h"
#include "plugins.h"
#include "engine/point_maps.h"

namespace orbitshade::testing {
namespace {

struct OrbitCase {
  std::string name;
  std::vector<Point> points;
  double seed_x, seed_y, epsilon, est_scale;
};

std::vector<Point> QuadraticOrbit(double zx, double zy, double cx, double cy, int max_steps) {
  std::vector<Point> points;
  for (int i = 0; i < max_steps; ++i) {
    maps::Quadratic::Iterate(zx, zy, cx, cy);
    points.push_back({zx, zy});
    if (zx * zx + zy * zy > 1e4)
      break;
  }
  return points;
}

std::vector<OrbitCase> Cases() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<OrbitCase> cases;
  // Mandelbrot orbits inside, outside and on the edge of the set, each
  // with its own c as the trap seed and two band widths.
  const Point cs[] = {{-0.75, 0.1}, {0.28, 0.53}, {-0.12, 0.74}, {-1.25, 0.02},
                      {0.3, 0.0},   {-0.5, 0.55}, {0.36, 0.1},   {-1.77, 0.0}};
  int k = 0;
  for (Point c : cs) {
    for (double epsilon : {0.05, 0.4}) {
      cases.push_back({"mandelbrot" + std::to_string(k++), QuadraticOrbit(0, 0, c.x, c.y, 300), c.x,
                       c.y, epsilon, 1.0 + epsilon});
    }
  }
  // Julia orbits of one constant from several starting points.
  const Point start[] = {{0.1, 0.2}, {-0.6, 0.3}, {0.9, -0.9}, {0.0, 0.0}};
  for (Point z : start)
    cases.push_back({"julia" + std::to_string(k++), QuadraticOrbit(z.x, z.y, -0.8, 0.156, 250), 0.5,
                     0.5, 0.1, 2.0});
  // Values at and beyond every bound, mixed into ordinary points.
  const double special[] = {0.0, -0.0, 1e-20, -1e-20, 1e20, -1e20, inf, -inf, nan,
                            4.9e-324, 1e-10, 50.0, 1e-300, 1e300};
  for (double v : special) {
    std::vector<Point> points = {{0.5, 0.25}, {v, 0.75}, {1.0, v}, {-0.25, 0.5}, {v, v},
                                 {2.0, 1.0}, {0.125, -0.5}, {v, 0.3}};
    cases.push_back({"special" + std::to_string(k++), points, 1.0, 0.0, 0.5, 1.0});
    std::vector<Point> first = points;
    first[0] = {v, v};
    first.back() = {v, -v};
    cases.push_back({"special_first_last" + std::to_string(k++), first, 0.6, 0.8, 0.75, 3.0});
  }
  // Short orbits, where the statistics stop early.
  for (int n = 0; n <= 3; ++n)
    cases.push_back({"short" + std::to_string(n),
                     std::vector<Point>(QuadraticOrbit(0, 0, 0.2, 0.3, n)), 0.2, 0.3, 0.3, 1.0});
  return cases;
}

// Every double field a library may leave a value in.
const struct {
  const char *name;
  double OrbitState::*field;
} kFields[] = {
    {"tiny_a", &OrbitState::tiny_a},     {"tiny_b", &OrbitState::tiny_b},
    {"mean_a", &OrbitState::mean_a},     {"mean_b", &OrbitState::mean_b},
    {"mean_c", &OrbitState::mean_c},     {"mean_d", &OrbitState::mean_d},
    {"spread_a", &OrbitState::spread_a}, {"spread_b", &OrbitState::spread_b},
    {"spread_c", &OrbitState::spread_c}, {"spread_d", &OrbitState::spread_d},
    {"min_a", &OrbitState::min_a},       {"max_a", &OrbitState::max_a},
    {"min_b", &OrbitState::min_b},       {"max_b", &OrbitState::max_b},
    {"min_c", &OrbitState::min_c},       {"max_c", &OrbitState::max_c},
    {"min_d", &OrbitState::min_d},       {"max_d", &OrbitState::max_d},
    {"dim_a", &OrbitState::dim_a},       {"dim_b", &OrbitState::dim_b},
    {"dim_c", &OrbitState::dim_c},       {"xtmp", &OrbitState::xtmp},
    {"ytmp", &OrbitState::ytmp},         {"ztmp", &OrbitState::ztmp},
    {"total", &OrbitState::total},       {"out_x", &OrbitState::out_x},
    {"out_y", &OrbitState::out_y},       {"out_z", &OrbitState::out_z},
};

void Emit(std::FILE *out, const char *library, int row, const std::string &name,
          const std::string &field, double value) {
  std::fprintf(out, "%s %d %s %s %016" PRIx64 "\n", library, row, name.c_str(), field.c_str(),
               Bits(value));
}

int Run(std::FILE *out) {
  const std::vector<OrbitCase> cases = Cases();
  for (const PluginKind &kind : kAllPlugins) {
    const PluginLibrary &plugin = SharedPlugin(kind);
    for (int row = 0; row < plugin.total(); ++row) {
      for (const OrbitCase &c : cases) {
        Orbit orbit(kind, plugin.method(row), c.points.size() + 1);
        OrbitState &s = orbit.state();
        s.seed_x = c.seed_x;
        s.seed_y = c.seed_y;
        s.epsilon = c.epsilon;
        s.est_scale = c.est_scale;
        orbit.Bind();
        orbit.Run(c.points);
        for (const auto &f : kFields)
          Emit(out, kind.name, row, c.name, f.name, s.*f.field);
        if (kind.own_slot == &OrbitState::finish_a) {
          static const char *const kHistory[] = {"hist_a", "hist_b", "hist_c", "hist_d"};
          for (int h = 0; h < 4; ++h)
            for (std::size_t i = 0; i < c.points.size(); ++i)
              Emit(out, kind.name, row, c.name,
                   std::string(kHistory[h]) + "[" + std::to_string(i) + "]",
                   orbit.history(h)[i]);
        }
      }
    }
  }
  return 0;
}

} // namespace
} // namespace orbitshade::testing

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT-FILE\n", argv[0]);
    return 2;
  }
  std::FILE *out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  try {
    const int rc = orbitshade::testing::Run(out);
    return std::fclose(out) == 0 ? rc : 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "conformance: %s\n", e.what());
    return 1;
  }
}

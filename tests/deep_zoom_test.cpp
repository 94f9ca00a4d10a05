// SPDX-License-Identifier: MIT
// Deep views: escape counts of the perturbed loop against each pixel iterated
// directly in MPFR, agreement with plain doubles where those suffice, the
// same bytes for any number of workers, decimal centres kept digit for
// digit, zooms whose frames stay exact at any depth, and which views are
// refused for precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <mpfr.h>

#include "command.h"
#include "deep_views.h"
#include "engine/engine_pool.h"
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

Scene DeepView(const char *re, const char *im, double width, int maxiter) {
  Scene s = testing::DeepScene(re, im, width, maxiter, 24, 16);
  s.inputs.method = 0; // the recorder's count
  s.map.julia_c = {-0.8, 0.156};
  return s;
}

// Escape counts of every pixel, as the recorder reports them.
std::vector<int> Counts(EnginePool &pool, const Scene &scene) {
  const View &v = scene.view;
  MemorySink sink(PixelFormat::kOutputs, v.pixels_wide, v.pixels_high);
  pool.Run({PluginPath("recorder"), &scene, {0, 0, v.pixels_wide, v.pixels_high},
            PixelFormat::kOutputs, nullptr},
           sink);
  std::vector<int> counts;
  for (int y = 0; y < v.pixels_high; ++y)
    for (int x = 0; x < v.pixels_wide; ++x)
      counts.push_back(static_cast<int>(sink.Outputs(x, y).total));
  return counts;
}

// The escape count of the sample the view puts at pixel (px, py): its centre
// as decimal text plus the offset the sample grid gives it, iterated in
// MPFR at `bits` with no doubles in the orbit.
int DirectCount(const Scene &scene, int px, int py, mpfr_prec_t bits) {
  const View &v = scene.view;
  const double scale = v.width / v.pixels_wide;
  const double off_re = ((px + 0.5) - v.pixels_wide / 2.0) * scale;
  const double off_im = -(((py + 0.5) - v.pixels_high / 2.0) * scale);
  mpfr_t pr, pi, zr, zi, cr, ci, ar, ai, t, u, nr;
  mpfr_inits2(bits, pr, pi, zr, zi, cr, ci, ar, ai, t, u, nr, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_str(pr, v.center.re.text().c_str(), 10, MPFR_RNDN);
  mpfr_set_str(pi, v.center.im.text().c_str(), 10, MPFR_RNDN);
  mpfr_add_d(pr, pr, off_re, MPFR_RNDN);
  mpfr_add_d(pi, pi, off_im, MPFR_RNDN);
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
  int count = scene.maxiter;
  for (int i = 0; i < scene.maxiter; ++i) {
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
    mpfr_add(zr, ar, cr, MPFR_RNDN);
    mpfr_add(zi, ai, ci, MPFR_RNDN);
    const double x = mpfr_get_d(zr, MPFR_RNDN), y = mpfr_get_d(zi, MPFR_RNDN);
    if (x * x + y * y > scene.bailout * scene.bailout) {
      count = i + 1;
      break;
    }
  }
  mpfr_clears(pr, pi, zr, zi, cr, ci, ar, ai, t, u, nr, static_cast<mpfr_ptr>(nullptr));
  return count;
}

struct DeepCase {
  const char *name;
  MapFamily family;
  bool julia;
  int power;
  const char *re, *im;
  double width;
  int maxiter;
};

class DeepCounts : public ::testing::TestWithParam<DeepCase> {};

TEST_P(DeepCounts, MatchADirectMpfrIterationOfEachPixel) {
  const DeepCase &c = GetParam();
  Scene scene = DeepView(c.re, c.im, c.width, c.maxiter);
  scene.map.family = c.family;
  scene.map.julia = c.julia;
  scene.map.power = c.power;
  ASSERT_EQ(ChooseOrbitPath(scene).path, OrbitPath::kPerturbed);
  EnginePool pool(3);
  const std::vector<int> got = Counts(pool, scene);
  const auto bits = static_cast<mpfr_prec_t>(std::log2(1 / c.width) + 128);

  std::map<int, int> differences; // perturbed minus direct, and how often
  std::map<int, int> distinct;
  std::size_t i = 0;
  for (int y = 0; y < scene.view.pixels_high; ++y)
    for (int x = 0; x < scene.view.pixels_wide; ++x, ++i) {
      ++differences[got[i] - DirectCount(scene, x, y, bits)];
      ++distinct[got[i]];
    }
  std::string shown;
  for (const auto &[difference, n] : differences)
    shown += " " + std::to_string(difference) + ":" + std::to_string(n);
  std::printf("%s: count differences (perturbed - direct: pixels)%s; %zu distinct counts "
              "from %d to %d\n",
              c.name, shown.c_str(), distinct.size(), distinct.begin()->first,
              distinct.rbegin()->first);
  EXPECT_GE(differences[0], 0.99 * static_cast<double>(got.size())) << shown;
  EXPECT_LE(-differences.begin()->first, 3) << shown;
  EXPECT_LE(differences.rbegin()->first, 3) << shown;
  // A view with structure, not one flat count.
  EXPECT_GE(distinct.size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeepCounts,
    ::testing::Values(
        DeepCase{"mandelbrot_1e20", MapFamily::kMandelbrot, false, 3, kMisiurewiczRe, kMisiurewiczIm,
                 1e-20, 5000},
        DeepCase{"mandelbrot_1e60", MapFamily::kMandelbrot, false, 3, kMisiurewiczRe, kMisiurewiczIm,
                 1e-60, 5000},
        DeepCase{"mandelbrot_1e150", MapFamily::kMandelbrot, false, 3, kMisiurewiczRe,
                 kMisiurewiczIm, 1e-150, 5000},
        DeepCase{"multibrot3_1e60", MapFamily::kMultibrot, false, 3, kMultibrot3Re, kMultibrot3Im,
                 1e-60, 1000},
        DeepCase{"julia_1e60", MapFamily::kMandelbrot, true, 3, kJulia2Re, kJulia2Im, 1e-60, 1000},
        DeepCase{"multibrot3_julia_1e60", MapFamily::kMultibrot, true, 3, kJulia3Re, kJulia3Im,
                 1e-60, 1000}),
    [](const auto &info) { return std::string(info.param.name); });

// Lanes run orbits side by side, each beside the reference at an index of
// its own and rebasing on its own: the results are bit for bit those of one
// orbit at a time, and so are the pictures. Orbits seldom outlast their
// reference without rebasing first, so one case cuts the reference short
// to make them rebase where it ends.
TEST(DeepView, SameBytesForAnyWorkerAndLaneCount) {
  struct Case {
    const char *name;
    const char *re, *im;
    double width;
    int maxiter;
    MapFamily family;
    bool julia;
    const char *plugin;
    int method;
    int reference_length = 0; // the reference cut to this many iterations
  };
  const Case cases[] = {
      {"mandelbrot", kMisiurewiczRe, kMisiurewiczIm, 1e-40, 800, MapFamily::kMandelbrot, false,
       "dimshade", 2},
      {"julia", kJulia2Re, kJulia2Im, 1e-40, 600, MapFamily::kMandelbrot, true, "dimshade", 2},
      {"multibrot3", kMultibrot3Re, kMultibrot3Im, 1e-40, 400, MapFamily::kMultibrot, false,
       "trapshade", 1},
      {"reference cut short", kMisiurewiczRe, kMisiurewiczIm, 1e-40, 800, MapFamily::kMandelbrot,
       false, "dimshade", 2, 7},
      {"julia, references cut short", kJulia2Re, kJulia2Im, 1e-40, 600, MapFamily::kMandelbrot,
       true, "trapshade", 1, 5},
      {"one iteration", kMisiurewiczRe, kMisiurewiczIm, 1e-40, 1, MapFamily::kMandelbrot, false,
       "dimshade", 2},
  };
  for (const Case &c : cases) {
    Scene scene = DeepView(c.re, c.im, c.width, c.maxiter);
    scene.map.family = c.family;
    scene.map.julia = c.julia;
    scene.perturbation = Perturbation::kOn;
    scene.view.pixels_wide = 40;
    scene.view.pixels_high = 30;
    scene.inputs.method = c.method;
    ReferenceOrbit cut = *ComputeReferenceOrbit(scene);
    if (c.reference_length > 0) {
      cut.main_length = std::min(cut.main_length, c.reference_length);
      cut.rebase_length = std::min(cut.rebase_length, c.reference_length);
    }
    auto render = [&](int workers, int lanes, PixelFormat format) {
      EnginePool pool(workers, lanes);
      MemorySink sink(format, 40, 30);
      if (format == PixelFormat::kOutputs) {
        pool.Run({PluginPath(c.plugin), &scene, {0, 0, 40, 30}, format, nullptr, &cut}, sink);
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
            << c.name << ": results, " << workers << " workers, " << lanes << " lanes";
        scene.view.supersample = 2;
        EXPECT_TRUE(render(workers, lanes, PixelFormat::kRgb8) == picture)
            << c.name << ": picture, " << workers << " workers, " << lanes << " lanes";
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
        std::pair{MapFamily::kMultibrot, false}, std::pair{MapFamily::kMultibrot, true}}) {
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

// Every frame of a zoom from the whole set to 1e-45 has the centre the
// zoom's formula gives, computed here in MPFR throughout, to a hundredth of
// its sample spacing; doubles would miss it by 1e-17 from 1e-15 on.
TEST(DeepZoom, EveryFrameHasItsCentreToTheDigitsItsWidthNeeds) {
  const Scene from = DeepView("-0.5", "0.25", 3.0, 100);
  const Scene to = DeepView(kMisiurewiczRe, kMisiurewiczIm, 1e-45, 100);
  const ZoomSettings zoom{41, false};
  mpfr_t w, u, a, b;
  mpfr_inits2(400, w, u, a, b, static_cast<mpfr_ptr>(nullptr));
  for (int k = 1; k < 40; ++k) {
    SCOPED_TRACE(k);
    const Scene frame = ZoomFrame(from, to, zoom, k);
    ASSERT_TRUE(Validate(frame).empty()) << Validate(frame).front().message;
    const double spacing = SampleSpacing(frame.view);
    // c1 + (c0 - c1) (w - w1) / (w0 - w1), w the frame's width.
    mpfr_set_d(w, frame.view.width, MPFR_RNDN);
    mpfr_sub_d(u, w, to.view.width, MPFR_RNDN);
    mpfr_set_d(w, from.view.width, MPFR_RNDN);
    mpfr_sub_d(w, w, to.view.width, MPFR_RNDN);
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
      EXPECT_LT(std::fabs(mpfr_get_d(a, MPFR_RNDN)), spacing / 100) << got[i]->text();
      // Shortest doubles while those resolve the frame; then no more than a
      // few digits below the spacing.
      EXPECT_LE(got[i]->text().size(), std::max(20.0, 8 - std::log10(spacing))) << got[i]->text();
    }
  }
  mpfr_clears(w, u, a, b, static_cast<mpfr_ptr>(nullptr));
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
  for (const char *width : {"0", "-1e-300"}) {
    RenderParameters p;
    ApplyParameter(p, {"view-width", {width}, 1});
    const std::vector<Problem> problems = Validate(p.scene);
    ASSERT_FALSE(problems.empty()) << width;
    EXPECT_EQ(problems.front().kind, ErrorKind::kBadValue) << width;
  }
  // Closer to 0 than any double: refused as it is read, not taken for 0.
  RenderParameters tiny;
  EXPECT_THROW(ApplyParameter(tiny, {"view-width", {"1e-400"}, 1}), RenderError);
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
  double width;
  OrbitPath path;
  bool imprecise;
  std::optional<ErrorKind> refusal;
};

class PathChoiceTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathChoiceTest, RefusesWhereTheArithmeticEnds) {
  const PathCase &c = GetParam();
  Scene scene = DeepView("-0.75", "0.1", c.width, 100);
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
        PathCase{"plain_while_doubles_suffice", kM, kAuto, false, 1e-10, kPlain, false, {}},
        PathCase{"perturbed_beyond", kM, kAuto, false, 1e-13, kPerturbed, false, {}},
        PathCase{"perturbed_at_1e300", kM, kAuto, false, 1e-300, kPerturbed, false, {}},
        PathCase{"perturbed_when_asked", kM, kOn, false, 1.0, kPerturbed, false, {}},
        PathCase{"off_refuses", kM, kOff, false, 1e-13, kPlain, false, ErrorKind::kImprecise},
        PathCase{"off_allowed", kM, kOff, true, 1e-13, kPlain, true, {}},
        PathCase{"no_perturbation_refuses", kShip, kAuto, false, 1e-13, kPlain, false,
                 ErrorKind::kImprecise},
        PathCase{"no_perturbation_allowed", kShip, kAuto, true, 1e-13, kPlain, true, {}},
        PathCase{"no_perturbation_to_turn_on", kShip, kOn, false, 1.0, kPlain, false,
                 ErrorKind::kUsage},
        PathCase{"beyond_the_perturbed_reach", kM, kAuto, false, 1e-305, kPerturbed, false,
                 ErrorKind::kImprecise},
        PathCase{"beyond_the_perturbed_reach_allowed", kM, kAuto, true, 1e-305, kPerturbed, true,
                 {}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace orbitshade

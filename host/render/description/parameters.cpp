// SPDX-License-Identifier: MIT
#include "description/parameters.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "description/palette.h"
#include "description/spelling.h"
#include "description/plugin_entry.h"
#include "render_error.h"

namespace orbitshade {

namespace {

using Values = std::vector<std::string>;

// Converts render parameters from text to fields of RenderParameters and back, driven by one table
// whose rows pair a setter with a getter. Reading takes two steps: ParseParameterText splits the
// text into items and checks only their form, then ApplyParameter finds an item's row by key and
// hands the values to its setter, which converts and stores them. Writing goes the other way:
// ParametersText walks the rows in table order, asks each getter for its values and prints them
// through ValuesText. The small converters at the top report bad text by throwing RenderError with
// the parameter's key.
template <typename E> struct Choice {
  const char *name;
  E value;
};

// The names in these lists are used both for reading, by Pick, and for printing, by NameOf, so
// renaming one also changes which existing parameter files can be read.
constexpr Choice<SeedMode> kSeeds[] = {{"pixel", SeedMode::kPixel}, {"fixed", SeedMode::kFixed}};
constexpr Choice<Channel> kChannels[] = {{"total", Channel::kTotal},
                                         {"out_x", Channel::kOutX},
                                         {"out_y", Channel::kOutY},
                                         {"rgb", Channel::kRgb}};
constexpr Choice<ColourScale> kScales[] = {{"linear", ColourScale::kLinear},
                                           {"equalize", ColourScale::kEqualize}};
constexpr Choice<Perturbation> kPerturbations[] = {{"auto", Perturbation::kAuto},
                                                   {"on", Perturbation::kOn},
                                                   {"off", Perturbation::kOff}};
constexpr Choice<ProgressMode> kProgress[] = {{"auto", ProgressMode::kAuto},
                                              {"always", ProgressMode::kAlways},
                                              {"never", ProgressMode::kNever}};

// A list's names, made once: the choices of a row of the table.
template <const auto &List> const std::vector<std::string> &ChoicesOf() {
  // The list is a template argument, so each list gets its own static vector. The reference handed
  // out therefore stays valid for the rest of the program, and an instantiation can serve directly
  // as the function pointer in a row's choices field.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto &c : List)
      n.emplace_back(c.name);
    return n;
  }();
  return names;
}

// Joins the names with commas, so kSeeds gives "pixel, fixed". The separator is chosen by whether
// anything has been written yet.
template <typename List> std::string Names(const List &list) {
  std::string out;
  for (const auto &c : list)
    out += (out.empty() ? "" : ", ") + std::string(c.name);
  return out;
}

// "'TEXT' is not one of A, B; did you mean 'B'?"
template <typename List> std::string NotOneOf(const std::string &text, const List &list) {
  // DidYouMean gets the same names that the message lists, so a suggestion is drawn from the
  // accepted spellings.
  std::vector<std::string> names;
  for (const auto &c : list)
    names.emplace_back(c.name);
  return "'" + text + "' is not one of " + Names(list) + DidYouMean(text, names);
}

// Being noreturn, this lets Flag, Pick and others end in a call to it without a return value after
// it.
[[noreturn]] void Fail(ErrorKind kind, const char *key, const std::string &what) {
  throw RenderError(kind, key, what);
}

// Setters that index v call this first, directly or through PairFrom or PointFrom, because a
// parsed list can hold any number of values, even none. With n = 1 and two values the message
// reads "needs 1 value, not 2".
void Count(const char *key, const Values &v, std::size_t n) {
  if (v.size() != n)
    Fail(ErrorKind::kUsage, key,
         "needs " + std::to_string(n) + (n == 1 ? " value" : " values") + ", not " +
             std::to_string(v.size()));
}

double Number(const char *key, const std::string &text) {
  // strtod reads nan and inf too: validation says why they are refused.
  char *end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would be mistaken for a range error here.
  errno = 0;
  // strtod skips leading white space by itself. Text that is empty or starts with a space bypasses
  // it instead, which leaves end null and so fails the next test.
  const double value = text.empty() || std::isspace(static_cast<unsigned char>(text[0]))
                           ? 0.0
                           : std::strtod(text.c_str(), &end);
  // The whole text must be consumed: "1.5x" stops at the x, and "abc" leaves end at the start of
  // the text.
  if (end == nullptr || *end != '\0' || end == text.c_str())
    Fail(ErrorKind::kBadValue, key, "'" + text + "' is not a number");
  // A number too small for any double would otherwise pass for 0, and one
  // too large for an infinity.
  if (errno == ERANGE && value == 0.0)
    Fail(ErrorKind::kBadValue, key, "'" + text + "' is closer to 0 than a double holds");
  // ERANGE alone is not enough to refuse a value, since it may also be set for a tiny result that
  // is still not zero. "1e400" fails here, while a written "inf" leaves errno at 0 and passes.
  if (errno == ERANGE && std::isinf(value))
    Fail(ErrorKind::kBadValue, key, "'" + text + "' is larger than a double holds (1.8e308)");
  return value;
}

// As Number, and below or above the doubles' range too.
WideDouble Wide(const char *key, const std::string &text) {
  // Parse reports failure through an empty optional, which becomes the same kind of error that
  // Number throws.
  const std::optional<WideDouble> value = WideDouble::Parse(text);
  if (!value)
    Fail(ErrorKind::kBadValue, key, "'" + text + "' is not a number");
  return *value;
}

// from_chars takes no leading space and no plus sign, so " 5" and "+5" are refused. A minus sign
// is accepted: bounds such as "at least 1" are not checked here.
int Whole(const char *key, const std::string &text) {
  int value = 0;
  const char *first = text.data();
  const char *last = first + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  // Three failures share one message: no digits, a number outside int, and text left over, as in
  // "12px" where end stops at the p.
  if (text.empty() || error != std::errc() || end != last)
    Fail(ErrorKind::kBadValue, key, "'" + text + "' is not a whole number in range");
  return value;
}

// Accepts exactly these four spellings in lower case. Other text is a usage error, not a bad
// value, as with a wrong choice in Pick.
bool Flag(const char *key, const std::string &text) {
  if (text == "true" || text == "1")
    return true;
  if (text == "false" || text == "0")
    return false;
  Fail(ErrorKind::kUsage, key, "'" + text + "' is not true or false");
}

// The match is exact and case-sensitive, so "Pixel" does not select "pixel". N is deduced from the
// array, which lets the same list be passed on to NotOneOf.
template <typename E, std::size_t N>
E Pick(const char *key, const Choice<E> (&list)[N], const std::string &text) {
  for (const Choice<E> &c : list)
    if (text == c.name)
      return c.value;
  Fail(ErrorKind::kUsage, key, NotOneOf(text, list));
}

// The inverse of Pick. An enum value without an entry prints as "?", which Pick would refuse on
// reading, so a new enumerator needs an entry in its list.
template <typename E, std::size_t N> std::string NameOf(const Choice<E> (&list)[N], E value) {
  for (const Choice<E> &c : list)
    if (c.value == value)
      return c.name;
  return "?";
}

std::uint32_t Colour(const char *key, const std::string &text) {
  // Both checks come before strtoul because it would accept spaces, a sign or a 0x prefix and
  // would stop silently at a bad digit. "0x12ab" has six characters but fails on the x.
  if (text.size() != 6 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    Fail(ErrorKind::kBadValue, key, "'" + text + "' is not RRGGBB");
  // The red byte ends up highest: "ff8000" becomes 0xff8000, with red 255, green 128 and blue 0.
  return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

// The shortest text that reads back as the same double.
std::string Text(double value) { return ShortestText(value); }

// The mask keeps the output to six digits, which with the terminating zero fit the buffer. Leading
// zeros are kept, so 255 prints as "0000ff", the length that Colour demands.
std::string Hex(std::uint32_t value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%06x", static_cast<unsigned>(value & 0xffffff));
  return buffer;
}

Values Pair(const Complex &c) { return {Text(c.re), Text(c.im)}; }

// The count is checked before v[0] and v[1] are read. Besides complex values, the range row uses
// this to read its low and high ends.
Complex PairFrom(const char *key, const Values &v) {
  Count(key, v, 2);
  return {Number(key, v[0]), Number(key, v[1])};
}

// Parse explains a refusal through why, which is appended to the message. Since a coordinate may
// have any number of digits, only the first 40 characters are quoted, followed by dots when the
// text is longer.
Decimal Coordinate(const char *key, const std::string &text) {
  std::string why;
  const std::optional<Decimal> value = Decimal::Parse(text, &why);
  if (!value)
    Fail(ErrorKind::kBadValue, key, "'" + text.substr(0, 40) + (text.size() > 40 ? "...' " : "' ") + why);
  return *value;
}

PlanePoint PointFrom(const char *key, const Values &v) {
  Count(key, v, 2);
  return {Coordinate(key, v[0]), Coordinate(key, v[1])};
}

// The macros are variadic because braces do not shield commas from the preprocessor: a body such
// as return {a, b} arrives as two arguments and is joined again by __VA_ARGS__. The lambdas
// capture nothing, so they convert to the plain function pointers that Parameter holds.
#define ORBITSHADE_SET(...) [](RenderParameters &p, const Values &v) { __VA_ARGS__; }
#define ORBITSHADE_GET(...) [](const RenderParameters &p) -> Values { __VA_ARGS__; }

// Row order is the order of the printed text. The key inside a setter must repeat the row's key,
// since error messages name it. A getter that returns no values leaves its line out, and rows that
// stop after quoted get null choices and relevant. The two flag rows skip Count, so an empty list
// means true.
const Parameter kParameters[] = {
    {"plugin", "", 1, "NAME|FILE", Scope::kPlugin,
     "Plug-in to colour with: a name to look up (trapshade) or a library's path",
     ORBITSHADE_SET(Count("plugin", v, 1); p.plugin = v[0]),
     ORBITSHADE_GET(return {p.plugin}), true},
    {"plugin-table", nullptr, 1, "TABLE", Scope::kPlugin,
     "Fingerprint of the method table of the plug-in a picture was made with",
     ORBITSHADE_SET(Count("plugin-table", v, 1); p.plugin_table = v[0]),
     ORBITSHADE_GET(if (p.plugin_table.empty()) return {}; return {p.plugin_table}), true},
    {"method", "-m,--method", 1, "INT", Scope::kPicture, "Row of the plug-in's method table",
     ORBITSHADE_SET(Count("method", v, 1); p.scene.inputs.method = Whole("method", v[0])),
     ORBITSHADE_GET(return {std::to_string(p.scene.inputs.method)}), false},
    {"map", "--map", 1, "NAME", Scope::kPicture, "Point map",
     ORBITSHADE_SET(
         Count("map", v, 1);
         for (const NamedMap &m : kMapNames) if (v[0] == m.name) {
           // One map name stands for both the family and the Julia form, so the two fields are set
           // together, and the getter needs both to find the name again.
           p.scene.map.family = m.family;
           p.scene.map.julia = m.julia;
           // Leaves the setter on a match. Without it, control would reach the Fail after the loop
           // even for a known name.
           return;
         } Fail(ErrorKind::kUsage, "map", NotOneOf(v[0], kMapNames))),
     ORBITSHADE_GET(return {NameOfMap(p.scene.map.family, p.scene.map.julia)}),
     true, ChoicesOf<kMapNames>},
    {"power", "--power", 1, "INT", Scope::kPicture, "Degree d of the multibrot maps' z^d + c",
     ORBITSHADE_SET(Count("power", v, 1); p.scene.map.power = Whole("power", v[0])),
     ORBITSHADE_GET(return {std::to_string(p.scene.map.power)}), false, nullptr,
     [](const RenderParameters &p) { return p.scene.map.family == MapFamily::kMultibrot; }},
    {"julia", "--julia", 2, "RE IM", Scope::kPicture, "Julia constant c (RE IM); on the command line it selects the Julia form of {map}",
     ORBITSHADE_SET(p.scene.map.julia_c = PairFrom("julia", v)),
     ORBITSHADE_GET(return Pair(p.scene.map.julia_c)), false},
    {"center", "--center", 2, "RE IM", Scope::kPicture,
     "Centre of the view (RE IM), decimals of any length",
     ORBITSHADE_SET(p.scene.view.center = PointFrom("center", v)),
     ORBITSHADE_GET(return {p.scene.view.center.re.Printed(), p.scene.view.center.im.Printed()}),
     false},
    {"view-width", "--view-width", 1, "FLOAT", Scope::kPicture,
     "Width of the view in the complex plane",
     ORBITSHADE_SET(Count("view-width", v, 1); p.scene.view.width = Wide("view-width", v[0])),
     ORBITSHADE_GET(return {p.scene.view.width.Text()}), false},
    {"width", "--width", 1, "INT", Scope::kPicture, "Picture width in pixels",
     ORBITSHADE_SET(Count("width", v, 1); p.scene.view.pixels_wide = Whole("width", v[0])),
     ORBITSHADE_GET(return {std::to_string(p.scene.view.pixels_wide)}), false},
    {"height", "--height", 1, "INT", Scope::kPicture, "Picture height in pixels",
     ORBITSHADE_SET(Count("height", v, 1); p.scene.view.pixels_high = Whole("height", v[0])),
     ORBITSHADE_GET(return {std::to_string(p.scene.view.pixels_high)}), false},
    {"maxiter", "--maxiter", 1, "INT|auto", Scope::kPicture,
     "Maximum iterations per orbit, or auto: as many as the view's preview shows it needs (a picture "
     "records the number chosen)",
     // Auto holds no number of its own: the default, so that descriptions
     // that read alike are equal.
     ORBITSHADE_SET(Count("maxiter", v, 1); p.scene.maxiter_auto = v[0] == "auto";
                    p.scene.maxiter = p.scene.maxiter_auto ? Scene().maxiter : Whole("maxiter", v[0])),
     ORBITSHADE_GET(return {p.scene.maxiter_auto ? std::string("auto") : std::to_string(p.scene.maxiter)}),
     false},
    {"bailout", "--bailout", 1, "FLOAT", Scope::kPicture, "Escape radius",
     ORBITSHADE_SET(Count("bailout", v, 1); p.scene.bailout = Number("bailout", v[0])),
     ORBITSHADE_GET(return {Text(p.scene.bailout)}), false},
    {"supersample", "--supersample", 1, "INT", Scope::kPicture, "N x N samples per pixel",
     ORBITSHADE_SET(Count("supersample", v, 1);
                    p.scene.view.supersample = Whole("supersample", v[0])),
     ORBITSHADE_GET(return {std::to_string(p.scene.view.supersample)}), false},
    {"epsilon", "--epsilon", 1, "FLOAT", Scope::kPicture, "Trap band half-width (trapshade)",
     ORBITSHADE_SET(Count("epsilon", v, 1); p.scene.inputs.epsilon = Number("epsilon", v[0])),
     ORBITSHADE_GET(return {Text(p.scene.inputs.epsilon)}), false},
    {"seed", "--seed", 1, "NAME", Scope::kPicture, "Trap seed: pixel (each pixel's point) or fixed",
     ORBITSHADE_SET(Count("seed", v, 1); p.scene.inputs.seed = Pick("seed", kSeeds, v[0])),
     ORBITSHADE_GET(return {NameOf(kSeeds, p.scene.inputs.seed)}), true, ChoicesOf<kSeeds>},
    {"seed-point", "--seed-point", 2, "RE IM", Scope::kPicture,
     "Trap seed when {seed} is fixed (RE IM)",
     ORBITSHADE_SET(p.scene.inputs.seed_point = PairFrom("seed-point", v)),
     ORBITSHADE_GET(return Pair(p.scene.inputs.seed_point)), false},
    {"est-scale", "--est-scale", 1, "FLOAT", Scope::kPicture, "Estimate scale (dimshade-early)",
     ORBITSHADE_SET(Count("est-scale", v, 1); p.scene.inputs.est_scale = Number("est-scale", v[0])),
     ORBITSHADE_GET(return {Text(p.scene.inputs.est_scale)}), false},
    {"channel", "--channel", 1, "NAME", Scope::kPicture,
     "Colour by total, out_x, out_y, or rgb (all three)",
     ORBITSHADE_SET(Count("channel", v, 1);
                    p.scene.colour.channel = Pick("channel", kChannels, v[0])),
     ORBITSHADE_GET(return {NameOf(kChannels, p.scene.colour.channel)}), true, ChoicesOf<kChannels>},
    {"palette", "--palette", 1, "NAME|FILE", Scope::kPicture, "Palette",
     ORBITSHADE_SET(Count("palette", v, 1); p.scene.colour.palette = v[0]),
     ORBITSHADE_GET(return {p.scene.colour.palette}), true, &Palette::BuiltinNames},
    {"cycles", "--cycles", 1, "INT", Scope::kPicture, "Times the palette repeats over the range",
     ORBITSHADE_SET(Count("cycles", v, 1); p.scene.colour.cycles = Whole("cycles", v[0])),
     ORBITSHADE_GET(return {std::to_string(p.scene.colour.cycles)}), false},
    {"scale", "--scale", 1, "NAME", Scope::kPicture,
     "Colour scale: linear over the range, or equalize (or equalise: spread the values' "
     "distribution evenly over the palette)",
     // The British spelling too, as colour is spelled here; written as equalize.
     ORBITSHADE_SET(Count("scale", v, 1);
                    p.scene.colour.scale = Pick("scale", kScales, v[0] == "equalise" ? "equalize" : v[0])),
     ORBITSHADE_GET(return {NameOf(kScales, p.scene.colour.scale)}), true, ChoicesOf<kScales>},
    {"range", "--range", 2, "LOW HIGH", Scope::kPicture,
     "Fixed value range (LOW HIGH) instead of percentiles",
     ORBITSHADE_SET(const Complex r = PairFrom("range", v); p.scene.colour.range = ValueRange{r.re, r.im}),
     ORBITSHADE_GET(if (!p.scene.colour.range) return {};
                    return {Text(p.scene.colour.range->low), Text(p.scene.colour.range->high)}),
     false},
    {"clip-low", "--clip-low", 1, "FLOAT", Scope::kPicture, "Percentile that maps to the palette's start",
     ORBITSHADE_SET(Count("clip-low", v, 1); p.scene.colour.clip_low = Number("clip-low", v[0])),
     ORBITSHADE_GET(return {Text(p.scene.colour.clip_low)}), false},
    {"clip-high", "--clip-high", 1, "FLOAT", Scope::kPicture, "Percentile that maps to the palette's end",
     ORBITSHADE_SET(Count("clip-high", v, 1); p.scene.colour.clip_high = Number("clip-high", v[0])),
     ORBITSHADE_GET(return {Text(p.scene.colour.clip_high)}), false},
    {"preview", "--preview", 1, "INT", Scope::kPicture, "Longer side of the pass that sets the range",
     ORBITSHADE_SET(Count("preview", v, 1); p.scene.colour.preview = Whole("preview", v[0])),
     ORBITSHADE_GET(return {std::to_string(p.scene.colour.preview)}), false},
    {"nan-colour", "--nan-colour", 1, "RRGGBB", Scope::kPicture, "Colour of NaN values (RRGGBB)",
     ORBITSHADE_SET(Count("nan-colour", v, 1); p.scene.colour.nan_colour = Colour("nan-colour", v[0])),
     ORBITSHADE_GET(return {Hex(p.scene.colour.nan_colour)}), true},
    {"inf-colour", "--inf-colour", 1, "RRGGBB", Scope::kPicture, "Colour of infinite values (RRGGBB)",
     ORBITSHADE_SET(Count("inf-colour", v, 1); p.scene.colour.inf_colour = Colour("inf-colour", v[0])),
     ORBITSHADE_GET(return {Hex(p.scene.colour.inf_colour)}), true},
    {"depth", "--depth", 1, "INT", Scope::kPicture, "Bits per channel: 8 or 16",
     ORBITSHADE_SET(Count("depth", v, 1); p.scene.depth = Whole("depth", v[0])),
     ORBITSHADE_GET(return {std::to_string(p.scene.depth)}), false},
    {"perturbation", "--perturbation", 1, "NAME", Scope::kPicture,
     "Orbits as differences from an arbitrary-precision reference orbit: auto (where doubles "
     "no longer suffice), on, off",
     ORBITSHADE_SET(Count("perturbation", v, 1);
                    p.scene.perturbation = Pick("perturbation", kPerturbations, v[0])),
     ORBITSHADE_GET(return {NameOf(kPerturbations, p.scene.perturbation)}), true, ChoicesOf<kPerturbations>,
     [](const RenderParameters &p) { return p.scene.perturbation != Perturbation::kAuto; }},
    {"allow-imprecise", "--allow-imprecise", 0, "", Scope::kPicture,
     "Render a view too narrow for its arithmetic anyway, with a warning, instead of refusing",
     ORBITSHADE_SET(p.scene.allow_imprecise = v.empty() || Flag("allow-imprecise", v.back())),
     ORBITSHADE_GET(return {p.scene.allow_imprecise ? "true" : "false"}), false, nullptr,
     [](const RenderParameters &p) { return p.scene.allow_imprecise; }},
    {"threads", "-j,--threads", 1, "INT", Scope::kRunning, "Worker threads",
     ORBITSHADE_SET(Count("threads", v, 1); p.run.threads = Whole("threads", v[0])),
     ORBITSHADE_GET(return {std::to_string(p.run.threads)}), false},
    {"lanes", "--lanes", 1, "INT", Scope::kRunning,
     "Orbits each worker runs side by side",
     ORBITSHADE_SET(Count("lanes", v, 1); p.run.lanes = Whole("lanes", v[0])),
     ORBITSHADE_GET(return {std::to_string(p.run.lanes)}), false},
    {"output", "-o,--output", 1, "FILE", Scope::kRunning,
     "Picture to write (.png, or .exr with the plug-in's raw outputs); PLUGIN-METHOD.png here by default",
     ORBITSHADE_SET(Count("output", v, 1); p.run.output = v[0]),
     ORBITSHADE_GET(return {p.run.output}), true},
    {"quiet", "-q,--quiet", 0, "", Scope::kRunning, "No progress and no summary",
     ORBITSHADE_SET(p.run.quiet = v.empty() || Flag("quiet", v.back())),
     ORBITSHADE_GET(return {p.run.quiet ? "true" : "false"}), false},
    {"progress", "--progress", 1, "NAME", Scope::kRunning,
     "Progress bar: auto (on a terminal), always, never",
     ORBITSHADE_SET(Count("progress", v, 1); p.run.progress = Pick("progress", kProgress, v[0])),
     ORBITSHADE_GET(return {NameOf(kProgress, p.run.progress)}), true, ChoicesOf<kProgress>},
};

#undef ORBITSHADE_SET
#undef ORBITSHADE_GET

// The result is a view into s, so it lives no longer than the text behind it. Removing the
// carriage return lets files with CRLF line ends parse like those with a bare newline.
std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  // Blank text has no first character to keep. Passing npos on to substr would throw
  // std::out_of_range.
  if (first == std::string_view::npos)
    return {};
  const auto last = s.find_last_not_of(" \t\r");
  // last is the index of the final kept character, hence the + 1: for " ab " first is 1, last is 2
  // and the length is 2.
  return s.substr(first, last - first + 1);
}

// For errors in the form of the text, where the line is known; errors in a value go through Fail
// and name the key instead.
[[noreturn]] void FormError(int line, const std::string &what) {
  throw RenderError(ErrorKind::kBadInputFile, "line " + std::to_string(line) + ": " + what);
}

// One value: a quoted string (no quotes or backslashes inside) or a bare
// word.
std::string Scalar(std::string_view text, int line) {
  text = Trim(text);
  // Only an unquoted blank is missing: a pair of quotes with nothing between them passes this test
  // and yields an empty string.
  if (text.empty())
    FormError(line, "a value is missing");
  if (text.front() == '"') {
    // The size test catches a lone quote, which is both the first and the last character and would
    // otherwise seem closed.
    if (text.size() < 2 || text.back() != '"')
      FormError(line, "a quoted value is not closed");
    const std::string_view inner = text.substr(1, text.size() - 2);
    // There are no escapes in this format, so a quote or backslash inside has no meaning and is
    // refused rather than guessed at.
    if (inner.find_first_of("\"\\") != std::string_view::npos)
      FormError(line, "a quoted value holds a quote or a backslash");
    return std::string(inner);
  }
  // A bare word ends at none of these by itself, so "a b" or "x=1" must be quoted to be one value.
  if (text.find_first_of("\"\\[]= \t") != std::string_view::npos)
    FormError(line, "'" + std::string(text) + "' is not a value");
  return std::string(text);
}

// Text before a # that is not inside quotes.
std::string_view WithoutComment(std::string_view line) {
  // Each quote flips the state, which is enough because quotes cannot be escaped. In palette="a#b"
  // # note the first # is kept and the second starts the comment. After an unclosed quote a #
  // stays in the text.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"')
      quoted = !quoted;
    else if (line[i] == '#' && !quoted)
      return line.substr(0, i);
  }
  return line;
}

} // namespace

// The span points at the static table, so it and pointers from FindParameter stay valid throughout
// the program.
std::span<const Parameter> Parameters() { return kParameters; }

// Compares the whole key, case included, and returns null for an unknown one; callers must test
// for that, as ApplyParameter does.
const Parameter *FindParameter(std::string_view key) {
  for (const Parameter &p : kParameters)
    if (key == p.key)
      return &p;
  return nullptr;
}

std::string ValuesText(const Parameter &parameter, const std::vector<std::string> &values) {
  auto one = [&](const std::string &v) { return parameter.quoted ? '"' + v + '"' : v; };
  // The brackets depend on how many values the parameter is declared to take, not on how many were
  // passed. The values "-0.5" and "0" of a pair print as [-0.5,0], and other parameters print
  // their first value or nothing.
  if (parameter.values == 2) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
      out += (i ? "," : "") + one(values[i]);
    return out + "]";
  }
  return values.empty() ? std::string() : one(values.front());
}

std::string ParametersText(const RenderParameters &parameters, TextFor form) {
  // Works on a copy, because the plug-in and the palette are rewritten below and the caller's
  // parameters must stay as they are.
  RenderParameters p = parameters;
  if (form == TextFor::kPicture && !p.plugin.empty())
    p.plugin = PluginName(p.plugin);
  // Done before the loop so that the palette row's getter already sees the inline form. This can
  // throw when the file cannot be read.
  if (Palette::IsFile(p.scene.colour.palette))
    p.scene.colour.palette = Palette::FromOption(p.scene.colour.palette).Inline();
  std::string text;
  for (const Parameter &parameter : kParameters) {
    // Output path, threads and the like belong to one machine, so only a full parameter file lists
    // them.
    if (form != TextFor::kParameterFile && parameter.scope == Scope::kRunning)
      continue;
    // Leaves out lines that would say nothing, such as power for a map that is not a multibrot or
    // perturbation when it is auto.
    if (parameter.relevant != nullptr && !parameter.relevant(p))
      continue;
    const std::vector<std::string> values = parameter.get(p);
    if (values.empty()) // unset: the default
      continue;
    text += std::string(parameter.key) + "=" + ValuesText(parameter, values) + "\n";
  }
  return text;
}

std::vector<ParameterItem> ParseParameterText(std::string_view text) {
  // Checked over the whole text first, so that a binary file gets one clear message instead of a
  // form error about some line.
  if (text.find('\0') != std::string_view::npos)
    throw RenderError(ErrorKind::kBadInputFile, "holds a NUL byte: not parameter text");
  std::vector<ParameterItem> items;
  int number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    // The last line may lack a newline. Then end is npos, the substr above takes all that is left,
    // and the empty view ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before blank and comment lines are skipped, so the numbers in messages match the
    // file.
    ++number;
    // The comment goes first, then the spaces: the other way round, blanks before a # would remain
    // at the end of the line.
    const std::string_view line = Trim(WithoutComment(raw));
    if (line.empty())
      continue;
    // The first = splits the line. A later one lands in the value, where Scalar accepts it only
    // inside quotes.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos)
      FormError(number, "'" + std::string(line.substr(0, 40)) + "' is not key=value");
    ParameterItem item;
    item.line = number;
    item.key = std::string(Trim(line.substr(0, equals)));
    // This checks the characters only. A well-formed but unknown name passes and is refused later
    // by ApplyParameter.
    if (item.key.empty() || item.key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") !=
                                std::string::npos)
      FormError(number, "'" + item.key.substr(0, 40) + "' is not a parameter name");
    const std::string_view value = Trim(line.substr(equals + 1));
    if (!value.empty() && value.front() == '[') {
      if (value.back() != ']')
        FormError(number, "a list is not closed");
      // A lone "[" was refused above because its last character is not "]", so the value has at
      // least two characters and size() - 2 cannot wrap around.
      std::string_view inner = value.substr(1, value.size() - 2);
      // For [1, 2] the first pass stores "1" and leaves " 2"; the second finds no comma, stores
      // "2" and stops. An empty list [] never enters the loop and gives an item without values.
      // Commas split before quotes are looked at, so a quoted value in a list cannot contain one.
      while (!Trim(inner).empty()) {
        const auto comma = inner.find(',');
        item.values.push_back(Scalar(inner.substr(0, comma), number));
        if (comma == std::string_view::npos)
          break;
        inner = inner.substr(comma + 1);
        // Without this test the loop condition would end the list quietly and [1,] would pass as
        // [1].
        if (Trim(inner).empty())
          FormError(number, "a list ends with a comma");
      }
    } else {
      item.values.push_back(Scalar(value, number));
    }
    items.push_back(std::move(item));
  }
  if (items.empty())
    FormError(number == 0 ? 1 : number, "sets no parameter: not a parameter file");
  // Repeated keys are kept as separate items in file order, so applying them in turn lets the last
  // one win.
  return items;
}

// Changes one parameter and leaves the others as they were, so items can be laid over defaults or
// over earlier settings. The row's scope is not consulted here: a caller that accepts only some
// scopes has to select the items before calling.
void ApplyParameter(RenderParameters &parameters, const ParameterItem &item) {
  const Parameter *parameter = FindParameter(item.key);
  if (parameter == nullptr)
    throw RenderError(ErrorKind::kBadInputFile, "unknown parameter '" + item.key + "'");
  parameter->set(parameters, item.values);
}

} // namespace orbitshade

// SPDX-License-Identifier: MIT
#include "description/palette.h"
#include "description/spelling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "render_error.h"

namespace orbitshade {

namespace {

// Upper bound on the colours FromInline accepts.
constexpr std::size_t kMaxEntries = 4096;
// The .map format: one "R G B" line per entry of a 256-entry table.
constexpr std::size_t kMapEntries = 256;

std::string Names() {
  std::string out;
  for (const std::string &name : Palette::BuiltinNames())
    out += (out.empty() ? "" : ", ") + name;
  return out;
}

// A colour at a position from 0 to 1 along the gradient.
struct Stop {
  double at;
  Rgb colour;
};

// A 256-entry gradient through the given stops.
std::vector<Rgb> Gradient(std::initializer_list<Stop> stops) {
  // Needs at least two stops in ascending order: s[1] is read without a check, and the search
  // below walks forward.
  std::vector<Stop> s(stops);
  std::vector<Rgb> out(256);
  for (int i = 0; i < 256; ++i) {
    // Dividing by 255 puts the first entry exactly on 0 and the last on 1, so both end colours
    // appear unmixed.
    const double t = i / 255.0;
    std::size_t k = 1;
    // Finds the pair of stops around t, and the bound keeps k on the last stop. For "fire" at i =
    // 128, t is 0.502: k passes the stop at 0.3 and halts at 0.55, so u is 0.202 / 0.25, about
    // 0.81.
    while (k + 1 < s.size() && s[k].at < t)
      ++k;
    const Stop &a = s[k - 1];
    const Stop &b = s[k];
    // Two stops at one position would divide by zero; the earlier colour is taken then.
    const double u = b.at > a.at ? std::clamp((t - a.at) / (b.at - a.at), 0.0, 1.0) : 0.0;
    out[i] = {a.colour.r + (b.colour.r - a.colour.r) * u, a.colour.g + (b.colour.g - a.colour.g) * u,
              a.colour.b + (b.colour.b - a.colour.b) * u};
  }
  return out;
}

// Splits 0xRRGGBB into components from 0 to 1: 0xe0500a gives 224/255, 80/255 and 10/255.
Rgb Hex(unsigned value) {
  return {((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0};
}

// Walks once round the hue circle at fixed saturation and value, by the usual HSV to RGB
// conversion in six sectors.
std::vector<Rgb> Spectrum() {
  std::vector<Rgb> out(256);
  for (int i = 0; i < 256; ++i) {
    // Divided by 256, not 255, so the last entry stops just short of a full turn and does not
    // repeat the first. The largest h is about 5.98, which leaves sector 5 to the default case.
    const double h = 6.0 * i / 256.0;
    const double f = h - std::floor(h);
    const double v = 0.95, s = 0.85;
    // p is the low component, q falls and t rises across a sector. At i = 64, h is 1.5 and f is
    // 0.5, so sector 1 gives q = 0.546, v = 0.95 and p = 0.1425.
    const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    switch (static_cast<int>(h)) {
    case 0: out[i] = {v, t, p}; break;
    case 1: out[i] = {q, v, p}; break;
    case 2: out[i] = {p, v, t}; break;
    case 3: out[i] = {p, q, v}; break;
    case 4: out[i] = {t, p, v}; break;
    default: out[i] = {v, p, q}; break;
    }
  }
  return out;
}

const std::map<std::string, std::vector<Rgb>> &Builtins() {
  // Built on the first call and kept for the program's life, so references to it stay valid. The
  // map sorts by name, which also sets the order BuiltinNames lists.
  static const std::map<std::string, std::vector<Rgb>> palettes = {
      {"fire", Gradient({{0.0, Hex(0x000000)}, {0.3, Hex(0x7a0a0a)}, {0.55, Hex(0xe0500a)},
                         {0.8, Hex(0xffc430)}, {1.0, Hex(0xfffbe8)}})},
      {"ocean", Gradient({{0.0, Hex(0x020818)}, {0.35, Hex(0x0b3c6e)}, {0.65, Hex(0x1b9aaa)},
                          {0.85, Hex(0x9ee6d8)}, {1.0, Hex(0xffffff)}})},
      {"grey", Gradient({{0.0, Hex(0x000000)}, {1.0, Hex(0xffffff)}})},
      {"twilight", Gradient({{0.0, Hex(0x1a0b2e)}, {0.3, Hex(0x5b2a86)}, {0.55, Hex(0xc2428c)},
                             {0.8, Hex(0xf59f6b)}, {1.0, Hex(0xfdf3c6)}})},
      {"ice", Gradient({{0.0, Hex(0xffffff)}, {0.4, Hex(0xa8d8f0)}, {0.75, Hex(0x3a7cc2)},
                        {1.0, Hex(0x0a1a40)}})},
      {"spectrum", Spectrum()},
  };
  return palettes;
}

} // namespace

const std::vector<std::string> &Palette::BuiltinNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto &[name, colours] : Builtins())
      n.push_back(name);
    return n;
  }();
  return names;
}

bool Palette::IsBuiltin(const std::string &name) { return Builtins().count(name) != 0; }

// Decided from the spelling alone, without looking at the disk: a misspelt built-in name counts as
// a file too. ApplySource relies on this to refuse files named from elsewhere.
bool Palette::IsFile(const std::string &option) {
  return !IsBuiltin(option) && option.rfind(kInlinePrefix, 0) != 0;
}

Palette Palette::Builtin(const std::string &name) {
  const auto it = Builtins().find(name);
  if (it == Builtins().end())
    throw RenderError(ErrorKind::kUsage,
                      "unknown palette '" + name + "'; the palettes are " + Names() + DidYouMean(name, BuiltinNames()));
  return Palette(it->second);
}

// A built-in name wins over a file of the same name in the working directory; "./fire" reaches the
// file.
Palette Palette::FromOption(const std::string &option) {
  if (IsBuiltin(option))
    return Builtin(option);
  if (option.rfind(kInlinePrefix, 0) == 0)
    return FromInline(option);
  return FromMapFile(option);
}

Palette Palette::FromMapFile(const std::filesystem::path &path) {
  // A map file is a few kilobytes; anything else (a device, a huge file)
  // is not one.
  constexpr std::uintmax_t kMaxFileBytes = 1 << 20;
  // The error_code overloads report failure without throwing. A missing path passes this test and
  // fails at the open below, whose message lists the palette names; a size that cannot be read
  // comes back as the largest value and is refused here.
  std::error_code error;
  if (std::filesystem::exists(path, error) &&
      (!std::filesystem::is_regular_file(path, error) ||
       std::filesystem::file_size(path, error) > kMaxFileBytes))
    throw RenderError(ErrorKind::kBadInputFile, "palette " + path.string() + ": not a palette file");
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw RenderError(ErrorKind::kBadInputFile,
                       "palette " + path.string() + ": neither a palette (" + Names() +
                           ") nor a readable .map file" + DidYouMean(path.string(), BuiltinNames()));
  std::ostringstream text;
  text << in.rdbuf();
  return FromMapText(text.str(), path.string());
}

Palette Palette::FromMapText(std::string_view text, const std::string &name) {
  std::vector<Rgb> colours;
  std::istringstream in{std::string(text)};
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream fields(line);
    int r, g, b;
    // Reads the first three numbers and ignores what follows, so "255 0 0 red" is a colour. "12
    // 34" fails, and as its first character is no comment sign, it is an error.
    if (!(fields >> r >> g >> b)) {
      // Blank lines and comment lines are allowed; anything else is not.
      const auto first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos || line[first] == '#' || line[first] == ';')
        continue;
      throw RenderError(ErrorKind::kBadInputFile, "palette " + name + ": line " +
                                                std::to_string(number) + " is not \"R G B\"");
    }
    // Checked before the division, which keeps the stored components within 0 to 1.
    if (r < 0 || r > 255 || g < 0 || g > 255 || b < 0 || b > 255)
      throw RenderError(ErrorKind::kBadInputFile, "palette " + name + ": line " +
                                                std::to_string(number) + " is outside 0 to 255");
    // Tested before adding, so the 257th colour is reported with its own line, and a long text is
    // not read to its end.
    if (colours.size() == kMapEntries)
      throw RenderError(ErrorKind::kBadInputFile, "palette " + name + ": line " +
                                                std::to_string(number) + " is colour " +
                                                std::to_string(kMapEntries + 1) + "; a .map file has " +
                                                std::to_string(kMapEntries));
    colours.push_back({r / 255.0, g / 255.0, b / 255.0});
  }
  if (colours.size() != kMapEntries)
    throw RenderError(ErrorKind::kBadInputFile,
                       "palette " + name + ": " + std::to_string(colours.size()) +
                           " \"R G B\" lines; a .map file has " + std::to_string(kMapEntries));
  return Palette(std::move(colours));
}

// The text must start with kInlinePrefix: that many characters are cut off without a look at them.
// FromOption tests for the prefix first.
Palette Palette::FromInline(const std::string &text) {
  std::vector<Rgb> colours;
  std::istringstream in(text.substr(std::string_view(kInlinePrefix).size()));
  std::string item;
  // A single trailing comma adds no item, while an empty item between two commas fails the length
  // test.
  while (std::getline(in, item, ',')) {
    // Six hex digits and nothing else: a number reader would also take a
    // sign, a 0x, blanks or an early NUL and read another colour.
    if (item.size() != 6 || item.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      throw RenderError(ErrorKind::kBadInputFile, "inline palette: '" + item + "' is not RRGGBB");
    colours.push_back(Hex(static_cast<unsigned>(std::stoul(item, nullptr, 16))));
  }
  // Two colours are the least At can work with, as it takes the size less 2 as an index.
  if (colours.size() < 2 || colours.size() > kMaxEntries)
    throw RenderError(ErrorKind::kBadInputFile, "inline palette: needs 2 to " +
                                              std::to_string(kMaxEntries) + " entries");
  return Palette(std::move(colours));
}

// Spreads t over the gaps between entries: with 256 entries, t = 0.5 gives position 127.5, halfway
// between entries 127 and 128.
Rgb Palette::At(double t) const {
  const double position = std::clamp(t, 0.0, 1.0) * static_cast<double>(colours_.size() - 1);
  // At t = 1 the position is the last entry itself; holding i one below it keeps i + 1 in range,
  // and u becomes 1.
  const auto i = std::min(static_cast<std::size_t>(position), colours_.size() - 2);
  const double u = position - static_cast<double>(i);
  const Rgb &a = colours_[i];
  const Rgb &b = colours_[i + 1];
  return {a.r + (b.r - a.r) * u, a.g + (b.g - a.g) * u, a.b + (b.b - a.b) * u};
}

// FromInline reads this form back. Colours that came from 8-bit values return unchanged, while the
// blended entries of a gradient are rounded to the nearest 1/255.
std::string Palette::Inline() const {
  std::string out = kInlinePrefix;
  // Holds six hex digits and the terminating NUL; components above 1 would need more room.
  char buffer[8];
  for (std::size_t i = 0; i < colours_.size(); ++i) {
    const Rgb &c = colours_[i];
    std::snprintf(buffer, sizeof buffer, "%02x%02x%02x",
                  static_cast<unsigned>(std::lround(c.r * 255)),
                  static_cast<unsigned>(std::lround(c.g * 255)),
                  static_cast<unsigned>(std::lround(c.b * 255)));
    out += (i ? "," : "");
    out += buffer;
  }
  return out;
}

} // namespace orbitshade

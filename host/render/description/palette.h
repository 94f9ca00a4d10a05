// SPDX-License-Identifier: MIT
// Palettes: built-in gradients, map files (one "R G B" line per entry, as
// the common 256-line .map format has it) and an inline form that a picture
// carries in its parameters.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orbitshade {

// What starts the inline form: "inline:RRGGBB,RRGGBB,...".
inline constexpr char kInlinePrefix[] = "inline:";

struct Rgb {
  double r, g, b; // 0 to 1
};

class Palette {
public:
  // A built-in name, "inline:RRGGBB,RRGGBB,..." or the path of a map file.
  // Throws RenderError (bad input file or usage) when it cannot be used.
  static Palette FromOption(const std::string &option);
  static Palette Builtin(const std::string &name);
  static Palette FromMapFile(const std::filesystem::path &path);
  // A map file's text; `name` says where it came from in messages.
  static Palette FromMapText(std::string_view text, const std::string &name);
  static Palette FromInline(const std::string &text);
  static const std::vector<std::string> &BuiltinNames();
  static bool IsBuiltin(const std::string &name);
  // Whether a palette option names a map file: neither built in nor inline.
  // Pictures and queries never may, since a file is the reader's to choose.
  static bool IsFile(const std::string &option);

  // t in [0, 1]: interpolates linearly between neighbouring entries.
  Rgb At(double t) const;
  // "inline:..." with every entry, 8 bits per component.
  std::string Inline() const;
  std::size_t size() const { return colours_.size(); }

private:
  explicit Palette(std::vector<Rgb> colours) : colours_(std::move(colours)) {}
  std::vector<Rgb> colours_;
};

} // namespace orbitshade

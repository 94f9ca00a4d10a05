// SPDX-License-Identifier: MIT
#include "render_params.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <type_traits>

#include "exit_codes.h"
#include "palette.h"
#include "png_io.h"

namespace orbitshade {

namespace {

// Binds the render parameters to command-line options, checks them and converts them to and from
// key=value text. One table of options serves both directions: RenderOptions registers each option
// together with a function that prints its current value, which Text walks to write a parameter
// file. ApplyParameterFile goes the other way, feeding such text, from a plain file or from inside
// a PNG, to the same options. ValidateRenderParams has to run after both sources have been
// applied, because it looks only at the final values.
const std::set<std::string> kMaps = {"mandelbrot", "julia"};
const std::set<std::string> kSeeds = {"pixel", "fixed"};
const std::set<std::string> kChannels = {"total", "out_x", "out_y", "rgb"};
const std::set<std::string> kProgress = {"auto", "always", "never"};
const std::set<std::string> kScales = {"linear", "equalize"};

// Keys a picture's parameters may not set: which library runs, which file
// is written, and how this machine runs the render.
const std::set<std::string> kNotFromPictures = {"plugin", "output", "threads", "quiet",
                                                "progress"};

void CheckFinite(const char *name, double value) {
  if (!std::isfinite(value))
    throw CommandError(kExitBadNumber, std::string("--") + name + ": " + std::to_string(value) +
                                           " is not a finite number");
}

// Finiteness is tested first, so NaN and infinity get their own message and only zero and negative
// numbers reach the second one.
void CheckPositive(const char *name, double value) {
  CheckFinite(name, value);
  if (!(value > 0))
    throw CommandError(kExitBadNumber, std::string("--") + name + " must be positive");
}

// Exactly six hex digits are accepted, without a leading #. The renderer later converts the text
// with std::stoul and relies on this check for it to parse and fit in 24 bits.
void CheckColour(const char *name, const std::string &value) {
  if (value.size() != 6 || value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw CommandError(kExitUsage, std::string("--") + name + ": '" + value + "' is not RRGGBB");
}

std::string ReadTextFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Format(int value) { return std::to_string(value); }
std::string Format(bool value) { return value ? "true" : "false"; }
std::string Format(const std::string &value) { return '"' + value + '"'; }

// The shortest text that reads back as the same double.
std::string Format(double value) {
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so 32
  // are enough. to_chars writes no terminator, hence the string is built from both ends.
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

// Pairs and vectors are both written as arrays, so the default centre becomes [-0.6,0].
std::string Format(const std::pair<double, double> &value) {
  return "[" + Format(value.first) + "," + Format(value.second) + "]";
}

std::string Format(const std::vector<double> &values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i)
    out += (i ? "," : "") + Format(values[i]);
  return out + "]";
}

} // namespace

// Registers an option and records how to print it. The key is the long name without dashes, so
// "-m,--method" is stored as method, which is also the name a parameter file uses. The lambda
// keeps a reference to the variable and not its value: Text prints what the parameter holds at the
// time of the call, and the RenderParams must outlive this object.
template <typename T>
CLI::Option *RenderOptions::Add(const std::string &flags, T &value, const std::string &help) {
  CLI::Option *option = command_.add_option(flags, value, help);
  if constexpr (std::is_same_v<T, std::pair<double, double>>)
    option->default_str(Format(value)); // CLI11 shows no default for pairs
  entries_.emplace_back(option->get_single_name(), [&value] { return Format(value); });
  return option;
}

RenderOptions::RenderOptions(CLI::App &command, RenderParams &p) : command_(command) {
  // These defaults are copied into an option when it is created, so they have to be set before the
  // first Add.
  command.option_defaults()->always_capture_default()->multi_option_policy(
      CLI::MultiOptionPolicy::TakeLast); // a later option overrides an earlier one
  // An unknown key in a parameter file is an error, so a misspelt name is not silently ignored.
  command.allow_config_extras(CLI::config_extras_mode::error);

  Add("plugin", p.plugin, "Plug-in library to colour with (a .so file)");
  Add("-m,--method", p.method, "Row of the plug-in's method table");

  Add("--map", p.map, "Point map: mandelbrot or julia")->check(CLI::IsMember(kMaps));
  Add("--julia", p.julia, "Julia constant c (RE IM)");
  Add("--center", p.center, "Centre of the view (RE IM)");
  Add("--view-width", p.view_width, "Width of the view in the complex plane");
  Add("--width", p.width, "Picture width in pixels");
  Add("--height", p.height, "Picture height in pixels");
  Add("--maxiter", p.maxiter, "Maximum iterations per orbit");
  Add("--bailout", p.bailout, "Escape radius");
  Add("--supersample", p.supersample, "N x N samples per pixel");

  Add("--epsilon", p.epsilon, "Trap band half-width (trapshade)");
  Add("--seed", p.seed, "Trap seed: pixel (each pixel's point) or fixed")
      ->check(CLI::IsMember(kSeeds));
  Add("--seed-point", p.seed_point, "Trap seed when --seed fixed (RE IM)");
  Add("--est-scale", p.est_scale, "Estimate scale (dimshade-early)");

  Add("--channel", p.channel, "Colour by total, out_x, out_y, or rgb (all three)")
      ->check(CLI::IsMember(kChannels));
  std::string palettes;
  for (const std::string &name : Palette::BuiltinNames())
    palettes += (palettes.empty() ? "" : ", ") + name;
  Add("--palette", p.palette, "Palette: " + palettes + ", or a .map file");
  Add("--cycles", p.cycles, "Times the palette repeats over the range");
  Add("--scale", p.scale,
      "Colour scale: linear over the range, or equalize (spread the values' "
      "distribution evenly over the palette)")
      ->check(CLI::IsMember(kScales));
  Add("--range", p.range, "Fixed value range (LOW HIGH) instead of percentiles")->expected(2);
  Add("--clip-low", p.clip_low, "Percentile that maps to the palette's start");
  Add("--clip-high", p.clip_high, "Percentile that maps to the palette's end");
  Add("--preview", p.preview, "Longer side of the pass that sets the range");
  Add("--nan-colour", p.nan_colour, "Colour of NaN values (RRGGBB)");
  Add("--inf-colour", p.inf_colour, "Colour of infinite values (RRGGBB)");
  Add("--depth", p.depth, "Bits per channel: 8 or 16")->check(CLI::IsMember({8, 16}));

  Add("-j,--threads", p.threads, "Worker threads (0: every core)");
  Add("-o,--output", p.output, "Picture to write (.png); PLUGIN-METHOD.png here by default");
  // A flag takes no value on the command line, so it cannot go through Add, and its entry for Text
  // is made by hand.
  command.add_flag("-q,--quiet", p.quiet, "No progress and no summary");
  entries_.emplace_back("quiet", [&p] { return Format(p.quiet); });
  Add("--progress", p.progress, "Progress bar: auto (on a terminal), always, never")
      ->check(CLI::IsMember(kProgress));
}

// Lines come out in the order the options were registered. A picture's text leaves out the keys in
// kNotFromPictures except plugin, which is recorded so that the picture tells what made it.
std::string RenderOptions::Text(bool picture) const {
  std::string text;
  for (const auto &[key, value] : entries_) {
    if (picture && key != "plugin" && kNotFromPictures.count(key))
      continue;
    const std::string v = value();
    // Only an empty vector prints as [], since strings carry quotes, so this concerns --range
    // alone.
    if (v != "[]") // an empty list is the default: leave it out
      text += key + "=" + v + "\n";
  }
  return text;
}

// Throws at the first value that fails, with an exit code for the kind of mistake. The method
// number is not checked here because its limit comes from the plug-in, and words such as the map
// or channel are checked by the parser through IsMember.
void ValidateRenderParams(const RenderParams &p) {
  if (p.plugin.empty())
    throw CommandError(kExitUsage, "render: no plug-in given");
  for (auto [name, value] : {std::pair{"julia", p.julia.first}, std::pair{"julia", p.julia.second},
                             std::pair{"center", p.center.first},
                             std::pair{"center", p.center.second},
                             std::pair{"seed-point", p.seed_point.first},
                             std::pair{"seed-point", p.seed_point.second},
                             std::pair{"epsilon", p.epsilon}, std::pair{"est-scale", p.est_scale},
                             std::pair{"clip-low", p.clip_low},
                             std::pair{"clip-high", p.clip_high}})
    CheckFinite(name, value);
  CheckPositive("view-width", p.view_width);
  CheckPositive("bailout", p.bailout);
  for (double v : p.range)
    CheckFinite("range", v);
  // The vector holds either no values or two. Equal ends are refused as well, since they would
  // leave a range of zero width.
  if (p.range.size() == 2 && !(p.range[1] > p.range[0]))
    throw CommandError(kExitBadNumber, "--range: HIGH must be above LOW");
  if (!(p.clip_low >= 0 && p.clip_low < p.clip_high && p.clip_high <= 100))
    throw CommandError(kExitBadNumber, "--clip-low and --clip-high must satisfy 0 <= low < high <= 100");

  // A side may be up to 1 << 17, or 131072, pixels. The product of two such sides does not fit in
  // an int, so code that multiplies them has to widen first.
  if (p.width < 1 || p.height < 1 || p.width > kMaxDimension || p.height > kMaxDimension)
    throw CommandError(kExitBadSize, "picture size " + std::to_string(p.width) + "x" +
                                         std::to_string(p.height) + " is outside 1 to " +
                                         std::to_string(kMaxDimension) + " on each side");
  if (p.supersample < 1 || p.supersample > kMaxSupersample)
    throw CommandError(kExitBadSize,
                       "--supersample must be 1 to " + std::to_string(kMaxSupersample));
  if (p.maxiter < 1 || p.maxiter > kMaxIterations)
    throw CommandError(kExitBadNumber, "--maxiter must be 1 to " + std::to_string(kMaxIterations));
  if (p.preview < 16 || p.preview > 4096)
    throw CommandError(kExitBadSize, "--preview must be 16 to 4096");
  if (p.cycles < 1 || p.cycles > 1000)
    throw CommandError(kExitBadNumber, "--cycles must be 1 to 1000");
  if (p.threads < 0 || p.threads > kMaxThreads)
    throw CommandError(kExitBadNumber, "--threads must be 0 to " + std::to_string(kMaxThreads));
  CheckColour("nan-colour", p.nan_colour);
  CheckColour("inf-colour", p.inf_colour);
}

// The text is parsed twice: once into items that can be inspected and filtered, then, rewritten
// from those items, by the command itself. Values already given on the command line win because
// CLI11 applies a configuration item only to an option that has no result yet.
void ApplyParameterFile(CLI::App &command, const std::string &path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error))
    throw CommandError(kExitBadInputFile, "--params " + path + ": no such file");
  // Parameter files are small; a picture's are inside it.
  constexpr std::uintmax_t kMaxParamsBytes = 1 << 20;
  const bool picture = IsPngFile(path);
  // The limit is 1 MiB and applies to text files only, since a picture is expected to be larger.
  // If the size cannot be read, file_size returns the largest possible number and the file is
  // refused too.
  if (!picture && std::filesystem::file_size(path, error) > kMaxParamsBytes)
    throw CommandError(kExitBadInputFile, "--params " + path + ": too large for a parameter file");

  std::string text;
  if (picture) {
    // No value means that the PNG has no text under the keyword the renderer writes, for example
    // because it came from another program.
    const std::optional<std::string> embedded = ReadPngText(path, kParamsKeyword);
    if (!embedded)
      throw CommandError(kExitBadInputFile,
                         "--params " + path + ": the picture carries no orbitshade parameters");
    text = *embedded;
  } else {
    text = ReadTextFile(path);
  }

  std::istringstream in(text);
  std::vector<CLI::ConfigItem> items;
  try {
    items = CLI::ConfigTOML().from_config(in);
  } catch (const CLI::ParseError &e) {
    throw CommandError(kExitBadInputFile, "--params " + path + ": " + e.what());
  }
  // The items are written back out for CLI11 to apply, so that the command
  // line keeps precedence; values that could change how that text reads are
  // refused.
  std::ostringstream kept;
  for (const CLI::ConfigItem &item : items) {
    for (const std::string &input : item.inputs)
      if (input.find_first_of("\"\\\n\r") != std::string::npos)
        throw CommandError(kExitBadInputFile,
                           "--params " + path + ": " + item.fullname() + " has a quoted value");
    if (picture && kNotFromPictures.count(item.name))
      continue;
    if (picture && item.name == "palette" && !item.inputs.empty() &&
        !Palette::IsBuiltin(item.inputs.front()) && item.inputs.front().rfind("inline:", 0) != 0)
      throw CommandError(kExitBadInputFile,
                         "--params " + path + ": the picture names a palette file");
    // Every value is written in quotes, numbers included, which works because CLI11 converts from
    // strings anyway. A single input gives cycles="2"; a pair such as the centre gives
    // center=["-0.6","0"].
    kept << item.fullname() << "=";
    if (item.inputs.size() == 1) {
      kept << '"' << item.inputs.front() << "\"\n";
    } else {
      kept << '[';
      for (std::size_t i = 0; i < item.inputs.size(); ++i)
        kept << (i ? "," : "") << '"' << item.inputs[i] << '"';
      kept << "]\n";
    }
  }
  std::istringstream filtered(kept.str());
  try {
    // This runs the same conversions and IsMember checks as the command line. ConversionError
    // derives from ParseError and so must be caught first for a bad number to keep its own exit
    // code.
    command.parse_from_stream(filtered);
  } catch (const CLI::ConversionError &e) {
    throw CommandError(kExitBadNumber, "--params " + path + ": " + e.what());
  } catch (const CLI::ParseError &e) {
    throw CommandError(kExitBadInputFile, "--params " + path + ": " + e.what());
  }
}

// Works on its own copy of the parameters, so replacing a palette file by its inline form does not
// reach the caller. Built-in names and palettes that are already inline stay as they are.
std::string ParamsText(RenderParams p, bool picture) {
  if (!Palette::IsBuiltin(p.palette) && p.palette.rfind("inline:", 0) != 0)
    p.palette = Palette::FromOption(p.palette).Inline();
  // This App parses nothing; it exists only because the option table is built by registering
  // options on one.
  CLI::App command;
  return RenderOptions(command, p).Text(picture);
}

} // namespace orbitshade

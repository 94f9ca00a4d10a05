// SPDX-License-Identifier: MIT
// Everything a render depends on, how the command line and parameter files
// set it, and how a picture carries it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

namespace orbitshade {

struct RenderParams {
  std::string plugin;
  int method = 1;

  // The map z -> z^2 + c: Mandelbrot iterates from z = 0 with c the pixel,
  // Julia from z = the pixel with c fixed.
  std::string map = "mandelbrot";
  std::pair<double, double> julia{-0.8, 0.156};
  std::pair<double, double> center{-0.6, 0.0};
  double view_width = 3.0; // of the complex plane across the picture
  int width = 800;
  int height = 600;
  int maxiter = 400;
  double bailout = 2.0; // escape radius
  int supersample = 1;  // N x N samples per pixel

  // Plug-in inputs.
  double epsilon = 0.05;
  std::string seed = "pixel"; // "pixel": each pixel's point; "fixed": seed_point
  std::pair<double, double> seed_point{0.0, 0.0};
  double est_scale = 1.0;

  // Colour.
  std::string channel = "total"; // total, out_x, out_y, rgb
  std::string palette = "fire";
  int cycles = 1;
  std::string scale = "linear"; // linear over the range, or equalize
  std::vector<double> range;    // empty: from the picture's values
  double clip_low = 1.0;
  double clip_high = 99.0;
  int preview = 256; // longer side of the preview pass that sets the range
  std::string nan_colour = "ff00ff";
  std::string inf_colour = "ffffff";
  int depth = 8;

  // Running.
  int threads = 0; // 0: every core
  std::string output;
  bool quiet = false;
  std::string progress = "auto"; // auto, always, never
};

// Limits that keep a render within reason.
inline constexpr int kMaxDimension = 1 << 17;
inline constexpr int kMaxSupersample = 16;
inline constexpr int kMaxIterations = 100'000'000;
inline constexpr int kMaxThreads = 1024;

// The render options of a command, bound to a RenderParams, and their
// values in parameter-file form.
class RenderOptions {
public:
  RenderOptions(CLI::App &command, RenderParams &params);

  // Every parameter as `key=value`, numbers exact, in the form parameter
  // files and --params read; for a picture, only what shapes its pixels.
  std::string Text(bool picture = false) const;

private:
  template <typename T> CLI::Option *Add(const std::string &flags, T &value, const std::string &help);

  CLI::App &command_;
  std::vector<std::pair<std::string, std::function<std::string()>>> entries_;
};

// Checks what the command line parser cannot: finite numbers, sizes,
// choices. Throws CommandError.
void ValidateRenderParams(const RenderParams &params);

// Reads a parameter file into the command's options that the command line
// left unset: a TOML file as `--dump-params` prints it, or a picture this
// program rendered. A picture's own plug-in path and output path are not
// taken from it: they would let a picture choose which library runs and
// which file is written. Throws CommandError.
void ApplyParameterFile(CLI::App &command, const std::string &path);

// The parameters in parameter-file form. A palette read from a file is
// written inline, so the text reproduces the picture on its own. A picture
// carries what shapes its pixels and the plug-in it was made with, not how
// this machine ran the render, so that the same picture is the same file.
std::string ParamsText(RenderParams params, bool picture);

} // namespace orbitshade

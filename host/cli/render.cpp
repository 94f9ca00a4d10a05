// SPDX-License-Identifier: MIT
// orbitshade render PLUGIN [options]: one picture with one method.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"
#include "engine/engine_pool.h"
#include "exit_codes.h"
#include "description/parameter_file.h"
#include "parameter_options.h"
#include "picture_file.h"
#include "output/png_io.h"
#include "session/plugin_catalog.h"
#include "description/presets.h"

namespace orbitshade {

namespace {

namespace fs = std::filesystem;

inline constexpr int kMaxThreads = 1024;

struct RenderCommand {
  std::unique_ptr<ParameterOptions> options;
  std::string params_file;
  std::string preset; // empty: the plug-in's own
  std::string tile;
  bool dump_params = false;
};

void Warn(const std::string &what) { std::fprintf(stderr, "orbitshade: warning: %s\n", what.c_str()); }

// The file and then the command line, over `p`.
void ApplyAsked(const RenderCommand &command, RenderParameters &p) {
  if (!command.params_file.empty())
    ApplyParameterFile(p, command.params_file,
                       [&](std::string_view key) { return command.options->Given(key); });
  command.options->ApplyTo(p);
}

const Preset *ChoosePreset(const std::string &asked, const std::string &table, const fs::path &path,
                           int method) {
  if (asked == "none")
    return nullptr;
  if (asked.empty())
    return FindPresetForTable(table, PluginName(path), method);
  if (const Preset *preset = FindPresetNamed(asked))
    return preset;
  throw RenderError(ErrorKind::kUsage,
                    "--preset: '" + asked + "' is not one of none, " + PresetNames());
}

// --julia on the command line means the Julia form of the chosen family
// (--map mandelbrot --julia RE IM is the julia map): a Julia constant is
// only used by a Julia form, so giving one asks for it.
void ApplyJuliaImplication(const RenderCommand &command, RenderParameters &p) {
  if (command.options->Given("julia"))
    p.scene.map.julia = true;
}

bool EndsWithPng(const std::string &name) {
  std::string ending = fs::path(name).extension().string();
  std::transform(ending.begin(), ending.end(), ending.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ending == ".png";
}

int Render(const RenderCommand &command) {
  // What the user asked for decides the plug-in and the method, and so the
  // preset underneath everything they did not set.
  RenderParameters asked;
  ApplyAsked(command, asked);
  if (asked.plugin.empty())
    throw RenderError(ErrorKind::kUsage, "render: no plug-in given");
  // A plug-in named by a picture is looked up by name only.
  const bool from_picture =
      !command.options->Given("plugin") && !command.params_file.empty() && IsPngFile(command.params_file);
  const fs::path path = LocatePlugin(asked.plugin, from_picture);
  const PluginLibrary plugin = OpenPlugin(path);
  const std::string table = TableFingerprint(plugin);
  const int method = asked.scene.inputs.method;
  if (method < 0 || method >= plugin.total())
    throw RenderError(ErrorKind::kBadMethod, asked.plugin + ": method " + std::to_string(method) +
                                                 " is outside 0 to " + std::to_string(plugin.total() - 1));

  RenderParameters p;
  if (const Preset *preset = ChoosePreset(command.preset, table, path, method))
    preset->apply(p);
  ApplyAsked(command, p);
  ApplyJuliaImplication(command, p);
  CheckValid(p.scene);
  if (p.run.threads < 0 || p.run.threads > kMaxThreads)
    throw RenderError(ErrorKind::kBadNumber, "--threads must be 0 to " + std::to_string(kMaxThreads));
  if (!p.run.output.empty() && !EndsWithPng(p.run.output))
    throw RenderError(ErrorKind::kUsage,
                      "-o " + p.run.output + ": pictures are PNG files; give a name ending in .png");
  if (p.run.lanes < 0 || p.run.lanes > kMaxLanes)
    throw RenderError(ErrorKind::kBadNumber, "--lanes must be 0 to " + std::to_string(kMaxLanes));

  if (!p.plugin_table.empty() && p.plugin_table != table)
    Warn(path.string() + ": its method table (" + table + ") is not the one the parameters were made with (" +
         p.plugin_table + "); the picture may differ");
  if (p.scene.inputs.epsilon <= 0)
    Warn("--epsilon " + FindParameter("epsilon")->get(p).front() +
         ": the trap band is empty, so trap methods find no hits");

  std::optional<PieceIndex> piece;
  if (!command.tile.empty()) {
    piece = ParsePieceIndex(command.tile);
    CheckSplit(p.scene.view, *piece);
  }
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  p.plugin = (error ? path : absolute).string();
  p.plugin_table = table;
  if (command.dump_params) {
    std::fputs(ParametersText(p, false).c_str(), stdout);
    return kExitOk;
  }
  // Without -o the picture is named after the plug-in and the method, here.
  if (p.run.output.empty())
    p.run.output = PluginName(path) + "-" + std::to_string(method) +
                   (piece ? PieceFileSuffix(*piece) : "") + ".png";
  if (!command.params_file.empty() && fs::equivalent(p.run.output, command.params_file, error))
    throw RenderError(ErrorKind::kOutput,
                      p.run.output + ": is the parameter file itself; give another -o");

  const int rows = piece ? PieceRect(p.scene.view, *piece).height : p.scene.view.pixels_high;
  const int workers = std::min(EnginePool::WorkersFor(p.run.threads), rows);
  const int lanes = EnginePool::LanesFor(p.run.lanes);
  CheckMemory(p.scene, workers, lanes);
  EnginePool pool(workers, lanes);
  const RenderSummary summary =
      RenderPictureFile(pool, p, plugin.method(method).title, piece ? &*piece : nullptr);
  if (summary.imprecise)
    Warn(p.run.output + ": the view is narrower than its arithmetic resolves; neighbouring "
                        "pixels may repeat each other");
  if (!p.run.quiet)
    std::fprintf(stderr, "%s: %s\n", p.run.output.c_str(), SummaryLine(summary).c_str());
  return kExitOk;
}

} // namespace

void AddRenderCommand(CLI::App &app, CommandRun &run) {
  auto command = std::make_shared<RenderCommand>();
  CLI::App *render = app.add_subcommand("render", "Render one picture with one method");
  command->options = std::make_unique<ParameterOptions>(*render, RenderParameters{});
  render->add_option("--params", command->params_file,
                     "Read parameters from a file (as --dump-params prints) or a picture; "
                     "the command line overrides them");
  render->add_option("--preset", command->preset,
                     "Settings under everything not set: a preset's name, or none for the plain "
                     "defaults (default: the plug-in's own for the method)")
      ->type_name("NAME|none");
  render->add_option("--tile", command->tile,
                     "Render only piece I of N (I/N): a band of rows, as a piece file that "
                     "orbitshade join puts together with the others")
      ->type_name("I/N");
  render->add_flag("--dump-params", command->dump_params, "Print the effective parameters and stop");
  render->callback([&run, command] { run = [command] { return Render(*command); }; });
}

} // namespace orbitshade

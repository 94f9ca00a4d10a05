// SPDX-License-Identifier: MIT
// orbitshade range PLUGIN --params FILE [options]: the preview pass of the
// whole picture, once, and its parameters with the colour range it gives
// fixed, for every piece or frame of a job to colour alike.
#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "job_plugin.h"
#include "description/parameter_file.h"
#include "parameter_options.h"
#include "session/picture.h"

namespace orbitshade {

namespace {

struct RangeCommand {
  std::unique_ptr<ParameterOptions> options;
  std::string params_file;
};

int Range(const RangeCommand &command) {
  RenderParameters p;
  if (!command.params_file.empty())
    ApplyParameterFile(p, command.params_file,
                       [&](std::string_view key) { return command.options->Given(key); });
  command.options->ApplyTo(p);
  if (p.plugin.empty())
    throw RenderError(ErrorKind::kUsage, "range: no plug-in given");
  CheckValid(p.scene);
  if (p.run.threads < 0 || p.run.threads > 1024)
    throw RenderError(ErrorKind::kBadNumber, "--threads must be 0 to 1024");
  // One fixed range holds neither three channels' ranges nor the quantiles
  // of an equalised scale; such pictures plan their colours from the same
  // preview in every piece instead.
  if (p.scene.colour.channel == Channel::kRgb || p.scene.colour.scale == ColourScale::kEqualize)
    throw RenderError(ErrorKind::kUsage,
                      "range: a fixed range cannot colour --channel rgb or --scale equalize alike; "
                      "render the pieces without one (each runs the whole picture's preview)");
  const PluginLibrary plugin = OpenJobPlugin(p);
  if (!p.scene.colour.range) {
    EnginePool pool(EnginePool::WorkersFor(p.run.threads), p.run.lanes);
    const ColourPlan plan = PlanColours(pool, p.plugin, p.scene);
    p.scene.colour.range = plan.ranges().front();
  }
  // What a picture carries: no output or thread count to impose on a piece.
  std::fputs(ParametersText(p, true).c_str(), stdout);
  return kExitOk;
}

} // namespace

void AddRangeCommand(CLI::App &app, CommandRun &run) {
  auto command = std::make_shared<RangeCommand>();
  CLI::App *range = app.add_subcommand(
      "range", "Print the parameters with the colour range of the whole picture fixed");
  command->options = std::make_unique<ParameterOptions>(*range, RenderParameters{},
                                                        std::vector<std::string>{"output"});
  range->add_option("--params", command->params_file,
                    "Read parameters from a file (as --dump-params prints) or a picture; "
                    "the command line overrides them");
  range->callback([&run, command] { run = [command] { return Range(*command); }; });
}

} // namespace orbitshade

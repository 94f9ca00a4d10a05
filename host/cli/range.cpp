// SPDX-License-Identifier: MIT
// orbitshade range PLUGIN --params FILE [options]: the preview pass of the
// whole picture, once, and its parameters with the colour range it gives
// (and the limit {maxiter} auto chooses) fixed, for every piece or frame of
// a job to colour alike.
#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "parameter_options.h"
#include "picture_file.h"
#include "session/session.h"

namespace orbitshade {

namespace {

struct RangeCommand {
  std::unique_ptr<ParameterOptions> options;
  std::string params_file;
  std::string preset;
};

int Range(const RangeCommand &command) {
  Session session = OpenCommandSession(command.params_file, *command.options, command.preset);
  RenderParameters &p = session.parameters;
  // Such pictures plan their colours from the same preview in every piece.
  RequireOneRangeColours(p.scene.colour, "range", "",
                         "render the pieces without one (each runs the whole picture's preview)");
  // The range, and the limit {maxiter} auto chooses, once for every piece.
  if (!p.scene.colour.range || p.scene.maxiter_auto) {
    RenderContext context(ContextSettingsOf(p.run));
    const ViewPlan plan = StoppableBySignals([&](std::stop_token stop) {
      RenderOptions options;
      options.stop = stop;
      return context.Plan(session, options);
    }, "nothing printed");
    p.scene.colour.range = plan.colours->ranges().front();
    p.scene.maxiter = plan.maxiter;
    p.scene.maxiter_auto = false;
  }
  // What a job's pieces share: no output or thread count to impose on them.
  std::fputs(JobText(session).c_str(), stdout);
  return kExitOk;
}

} // namespace

void AddRangeCommand(CLI::App &app, CommandRun &run) {
  auto command = std::make_shared<RangeCommand>();
  CLI::App *range = app.add_subcommand(
      "range", "Print the parameters with the colour range of the whole picture fixed");
  command->options = std::make_unique<ParameterOptions>(*range, std::vector<std::string>{"output"});
  AddSettingsSourceOptions(*range, command->params_file, command->preset);
  range->callback([&run, command] { run = [command] { return Range(*command); }; });
}

} // namespace orbitshade

// SPDX-License-Identifier: MIT
// orbitshade render PLUGIN [options]: one picture with one method.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "parameter_file.h"
#include "parameter_options.h"
#include "picture_file.h"

namespace orbitshade {

namespace {

namespace fs = std::filesystem;

inline constexpr int kMaxThreads = 1024;

struct RenderCommand {
  std::unique_ptr<ParameterOptions> options;
  std::string params_file;
  bool dump_params = false;
};

int Render(const RenderCommand &command) {
  RenderParameters p;
  if (!command.params_file.empty())
    ApplyParameterFile(p, command.params_file,
                       [&](std::string_view key) { return command.options->Given(key); });
  command.options->ApplyTo(p);

  if (p.plugin.empty())
    throw RenderError(ErrorKind::kUsage, "render: no plug-in given");
  CheckValid(p.spec);
  if (p.run.threads < 0 || p.run.threads > kMaxThreads)
    throw RenderError(ErrorKind::kBadNumber, "--threads must be 0 to " + std::to_string(kMaxThreads));

  const PluginLibrary plugin = OpenPlugin(p.plugin);
  const int method = p.spec.inputs.method;
  if (method < 0 || method >= plugin.total())
    throw RenderError(ErrorKind::kBadMethod, p.plugin + ": method " + std::to_string(method) +
                                                 " is outside 0 to " + std::to_string(plugin.total() - 1));
  // A picture names its plug-in by absolute path: a re-render may start
  // anywhere.
  std::error_code error;
  const fs::path absolute = fs::absolute(p.plugin, error);
  if (!error)
    p.plugin = absolute.string();
  if (command.dump_params) {
    std::fputs(ParametersText(p, false).c_str(), stdout);
    return kExitOk;
  }
  // Without -o the picture is named after the plug-in and the method, here.
  if (p.run.output.empty())
    p.run.output = fs::path(p.plugin).stem().string() + "-" + std::to_string(method) + ".png";
  if (!command.params_file.empty() && fs::equivalent(p.run.output, command.params_file, error))
    throw RenderError(ErrorKind::kOutput,
                      p.run.output + ": is the parameter file itself; give another -o");

  const int workers = std::min(EnginePool::WorkersFor(p.run.threads), p.spec.view.pixels_high);
  CheckMemory(p.spec, workers);
  EnginePool pool(workers);
  const RenderSummary summary = RenderPictureFile(pool, p, plugin.method(method).title);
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
  render->add_flag("--dump-params", command->dump_params, "Print the effective parameters and stop");
  render->callback([&run, command] { run = [command] { return Render(*command); }; });
}

} // namespace orbitshade

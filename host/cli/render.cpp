// SPDX-License-Identifier: MIT
// orbitshade render PLUGIN [options]: one picture with one method.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "parameter_options.h"
#include "picture_file.h"
#include "session/session.h"

namespace orbitshade {

namespace {

namespace fs = std::filesystem;

struct RenderArgs {
  std::unique_ptr<ParameterOptions> options;
  std::string params_file;
  std::string preset; // empty: the plug-in's own
  std::string tile;
  bool dump_params = false;
};

void Warn(const std::string &what) { std::fprintf(stderr, "orbitshade: warning: %s\n", what.c_str()); }

// Settles the parameters first and renders last, so a bad piece or output name is refused before a
// render context exists. Without an output name, a plug-in called foo with method 2 gives
// foo-2.png, with a piece's suffix before the extension.
int Render(const RenderArgs &command) {
  Session session = OpenCommandSession(command.params_file, *command.options, command.preset);
  RenderParameters &p = session.parameters;
  for (const std::string &warning : session.warnings)
    Warn(SpellKeys(warning, OptionSpelling));

  std::optional<PieceIndex> piece;
  if (!command.tile.empty()) {
    piece = ParsePieceIndex(command.tile);
    CheckSplit(p.scene.view, *piece);
  }
  // Returns before the default output name is filled in, so the printed text doesn't carry a name
  // made up here. A bad --tile has already been refused by then.
  if (command.dump_params) {
    std::fputs(ParameterFileText(session).c_str(), stdout);
    return kExitOk;
  }
  // Without -o the picture is named after the plug-in and the method, here.
  if (p.run.output.empty())
    p.run.output = session.plugin.entry.name + "-" + std::to_string(p.scene.inputs.method) +
                   (piece ? PieceFileSuffix(*piece) : "") + ".png";
  // Compares the files themselves, so another spelling of the path or a link is caught too. With
  // the error code, an output that doesn't exist yet counts as different instead of throwing.
  std::error_code error;
  if (!command.params_file.empty() && fs::equivalent(p.run.output, command.params_file, error))
    throw RenderError(ErrorKind::kOutput, "output", p.run.output + ": is the parameter file itself; give another");

  RenderContext context(ContextSettingsOf(p.run));
  const RenderSummary summary = SavePicture(context, session, piece ? &*piece : nullptr);
  if (summary.imprecise)
    Warn(p.run.output + ": the view is narrower than its arithmetic resolves; neighbouring "
                        "pixels may repeat each other");
  // Quiet drops only this summary; the warnings above are printed regardless, and an imprecise
  // picture still counts as success.
  if (!p.run.quiet)
    std::fprintf(stderr, "%s: %s\n", p.run.output.c_str(), SummaryLine(summary).c_str());
  return kExitOk;
}

} // namespace

void AddRenderCommand(CLI::App &app, CommandRun &run) {
  // Shared because parsing writes into these fields after this function has returned; the
  // callback's copy keeps them alive until then.
  auto command = std::make_shared<RenderArgs>();
  CLI::App *render = app.add_subcommand("render", "Render one picture with one method");
  command->options = std::make_unique<ParameterOptions>(*render);
  AddSettingsSourceOptions(*render, command->params_file, command->preset);
  render->add_option("--tile", command->tile,
                     "Render only piece I of N (I/N): a band of rows, as a piece file that "
                     "orbitshade join puts together with the others")
      ->type_name("I/N");
  render->add_flag("--dump-params", command->dump_params, "Print the effective parameters and stop");
  // Parsing only stores the job in run, for the caller to start later; run itself is held by
  // reference and must outlive the parsing.
  render->callback([&run, command] { run = [command] { return Render(*command); }; });
}

} // namespace orbitshade

// SPDX-License-Identifier: MIT
// orbitshade: list a plug-in's methods, render pictures with any of them,
// and render the gallery of every method. This file assembles the
// subcommands and turns every failure into one line and its exit code.
#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "exit_codes.h"
#include "stop_signals.h"

namespace orbitshade {
namespace {

int Run(int argc, char **argv) {
  CLI::App app{"orbitshade: render escape-time fractals coloured by orbit plug-ins"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "orbitshade " ORBITSHADE_VERSION);

  CommandRun run;
  AddListCommand(app, run);
  AddRenderCommand(app, run);
  AddGalleryCommand(app, run);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ConversionError &e) {
    throw RenderError(ErrorKind::kBadNumber, e.what());
  } catch (const CLI::ParseError &e) {
    throw RenderError(ErrorKind::kUsage, std::string(e.what()) + " (see --help)");
  }
  return run ? run() : kExitUsage;
}

} // namespace
} // namespace orbitshade

int main(int argc, char **argv) {
  using namespace orbitshade;
  try {
    return Run(argc, argv);
  } catch (const RenderError &e) {
    std::fprintf(stderr, "orbitshade: %s\n", e.what());
    return ExitCodeFor(e.kind(), StopSignal());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "orbitshade: %s\n", e.what());
    return kExitFailure;
  }
}

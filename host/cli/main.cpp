// SPDX-License-Identifier: MIT
// orbitshade: list a plug-in's methods, render pictures with any of them,
// render the gallery of every method, split big jobs into pieces and zoom
// frames for batch engines, and explore them in a browser. This file assembles the
// subcommands and turns every failure into one line and its exit code.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "description/spelling.h"
#include "exit_codes.h"
#include "plugin_crash.h"
#include "parameter_options.h"
#include "session/session.h"
#include "stop_signals.h"
#include "timeline.h"

namespace orbitshade {
namespace {

// A mistyped subcommand or option, with the name it probably meant; empty
// when the command line has no such word.
std::string DidYouMean(CLI::App &app, int argc, char **argv) {
  std::vector<std::string> commands;
  for (const CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; }))
    commands.push_back(sub->get_name());
  CLI::App *chosen = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (chosen == nullptr) {
      if (word.empty() || word[0] == '-')
        continue;
      if (std::find(commands.begin(), commands.end(), word) == commands.end()) {
        const std::string close = ClosestName(word, commands);
        std::string all;
        for (const std::string &c : commands)
          all += (all.empty() ? "" : ", ") + c;
        return "unknown command '" + word + "'" +
               (close.empty() ? "" : "; did you mean '" + close + "'?") + " (commands: " + all + ")";
      }
      chosen = app.get_subcommand(word);
      continue;
    }
    if (word.rfind("--", 0) != 0 || word.size() < 3)
      continue;
    const std::string name = word.substr(2, word.find('=') - 2);
    std::vector<std::string> options;
    for (const CLI::Option *option : chosen->get_options())
      for (const std::string &long_name : option->get_lnames())
        options.push_back(long_name);
    if (std::find(options.begin(), options.end(), name) != options.end())
      continue;
    const std::string close = ClosestName(name, options);
    return "unknown option --" + name + (close.empty() ? "" : "; did you mean --" + close + "?");
  }
  if (chosen == nullptr) {
    std::string all;
    for (const std::string &c : commands)
      all += (all.empty() ? "" : ", ") + c;
    return "a command is required: " + all;
  }
  return {};
}

int Run(int argc, char **argv) {
  CLI::App app{"orbitshade: render escape-time fractals coloured by orbit plug-ins"};
  app.require_subcommand(1);
  app.set_version_flag("--version", SoftwareName());
  app.footer(ExitCodesText());

  CommandRun run;
  AddListCommand(app, run);
  AddRenderCommand(app, run);
  AddGalleryCommand(app, run);
  AddRangeCommand(app, run);
  AddJoinCommand(app, run);
  AddAnimateCommand(app, run);
  AddServeCommand(app, run);
  AddCheckCommand(app, run);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ConversionError &e) {
    throw RenderError(ErrorKind::kBadValue, e.what());
  } catch (const CLI::ParseError &e) {
    const std::string typo = DidYouMean(app, argc, argv);
    throw RenderError(ErrorKind::kUsage, (typo.empty() ? std::string(e.what()) : typo) + " (see --help)");
  }
  return run ? run() : kExitUsage;
}

} // namespace
} // namespace orbitshade

namespace orbitshade {
namespace {

// ORBITSHADE_TIMELINE=FILE: the phases' timestamps, one a line, for bench/.
class TimelineFile {
public:
  TimelineFile() : path_(std::getenv("ORBITSHADE_TIMELINE")) {
    if (path_ != nullptr && *path_ != '\0') {
      timeline::Enable();
      timeline::Mark("main");
    }
  }
  ~TimelineFile() {
    if (!timeline::Enabled())
      return;
    timeline::Mark("exit");
    if (std::FILE *f = std::fopen(path_, "w")) {
      for (const timeline::Event &e : timeline::Events())
        std::fprintf(f, "%.6f\t%s\t%d\t%ld\t%ld\n", e.seconds, e.what, e.worker, e.job, e.row);
      std::fclose(f);
    }
  }

private:
  const char *path_;
};

} // namespace
} // namespace orbitshade

int main(int argc, char **argv) {
  using namespace orbitshade;
  // Before any thread starts, so that every thread inherits the mask.
  WatchStopSignals();
  WatchPluginCrashes();
  const TimelineFile timeline_file;
  try {
    return Run(argc, argv);
  } catch (const RenderError &e) {
    std::fprintf(stderr, "orbitshade: %s\n", e.Spelled(OptionSpelling).c_str());
    return ExitCodeFor(e.kind(), StopSignal());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "orbitshade: %s\n", e.what());
    return kExitFailure;
  }
}

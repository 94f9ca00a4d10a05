// SPDX-License-Identifier: MIT
// orbitshade: list a plug-in's methods, render pictures with any of them,
// and render the gallery of every method.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "exit_codes.h"
#include "gallery.h"
#include "plugin_library.h"
#include "render_params.h"
#include "renderer.h"

namespace orbitshade {
namespace {

namespace fs = std::filesystem;

// The first SIGINT or SIGTERM asks the render to stop cleanly; a second one
// ends the process at once.
extern "C" void OnStopSignal(int signal) {
  // The value is stored before the default action is restored, and the render polls it from
  // ordinary code, so the handler itself does no other work. Only the signal just received goes
  // back to its default: SIGINT followed by SIGINT ends the process, while SIGINT followed by
  // SIGTERM runs this handler again and leaves SIGTERM as the recorded signal.
  g_stop_signal.store(signal);
  std::signal(signal, SIG_DFL);
}

// The braces zero the whole structure, so sa_flags is 0, and the mask is emptied explicitly
// because POSIX wants it set up by sigemptyset.
void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Puts a backslash before each quote and backslash so that the end of the text stays recognisable:
// a"b\c comes out as "a\"b\\c". The text must be a valid, terminated string.
std::string Quoted(const char *text) {
  std::string out = "\"";
  for (const char *p = text; *p; ++p) {
    if (*p == '"' || *p == '\\')
      out += '\\';
    out += *p;
  }
  return out + "\"";
}

int List(const std::string &path) {
  const PluginLibrary plugin = OpenPluginForCommand(path);
  std::printf("%s: Total %d\n", path.c_str(), plugin.total());
  // The printed row number is the one that --method takes, counted from 0.
  for (int row = 0; row < plugin.total(); ++row) {
    const MethodEntry &m = plugin.method(row);
    std::printf("%3d  %s  note %s\n", row, Quoted(m.title).c_str(), Quoted(m.note).c_str());
  }
  return kExitOk;
}

// The order matters: the parameter file fills in what the command line left unset, validation then
// sees values from both sources, and the method number is checked last because its upper limit is
// known only once the plug-in is open.
int Render(CLI::App &command, RenderParams &params, const std::string &params_file,
           bool dump_params) {
  if (!params_file.empty())
    ApplyParameterFile(command, params_file);
  ValidateRenderParams(params);
  const PluginLibrary plugin = OpenPluginForCommand(params.plugin);
  if (params.method < 0 || params.method >= plugin.total())
    throw CommandError(kExitBadMethod, params.plugin + ": method " + std::to_string(params.method) +
                                           " is outside 0 to " + std::to_string(plugin.total() - 1));
  // A picture names its plug-in by absolute path: a re-render may start
  // anywhere.
  std::error_code error;
  const fs::path absolute = fs::absolute(params.plugin, error);
  if (!error)
    params.plugin = absolute.string();
  // The dump comes after the path was made absolute, so it can be used from another directory, but
  // before a default output name is chosen, so that derived name is never printed.
  if (dump_params) {
    std::fputs(ParamsText(params, false).c_str(), stdout);
    return kExitOk;
  }
  // Without -o the picture is named after the plug-in and the method, here.
  if (params.output.empty())
    params.output = fs::path(params.plugin).stem().string() + "-" + std::to_string(params.method) +
                    ".png";
  // Compares the files themselves and not the spelling of their paths, so pic.png and ./pic.png
  // count as the same. An output that does not exist yet makes the call report an error and return
  // false, and the render goes on.
  if (!params_file.empty() && fs::equivalent(params.output, params_file, error))
    throw CommandError(kExitOutputError, params.output +
                                             ": is the parameter file itself; give another -o");
  const RenderSummary summary =
      RenderPicture(params, ParamsText(params, true), plugin.method(params.method).title);
  if (!params.quiet)
    std::fprintf(stderr, "%s: %s\n", params.output.c_str(), SummaryLine(summary).c_str());
  return kExitOk;
}

// The options are bound by reference to the locals below, and parsing writes straight into them,
// so they have to live until the chosen command has run.
int Run(int argc, char **argv) {
  CLI::App app{"orbitshade: render escape-time fractals coloured by orbit plug-ins"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "orbitshade " ORBITSHADE_VERSION);

  std::string list_plugin;
  CLI::App *list = app.add_subcommand("list", "Print a plug-in's Total and every method row");
  list->add_option("plugin", list_plugin, "Plug-in library")->required();

  RenderParams params;
  std::string params_file;
  bool dump_params = false;
  CLI::App *render = app.add_subcommand("render", "Render one picture with one method");
  RenderOptions render_options(*render, params);
  // This option and --dump-params are not configurable: they steer a single invocation, and a
  // parameter file that tries to set either of them is rejected.
  render->add_option("--params", params_file,
                     "Read parameters from a file (as --dump-params prints) or a picture; "
                     "the command line overrides them")
      ->configurable(false);
  render->add_flag("--dump-params", dump_params, "Print the effective parameters and stop")
      ->configurable(false);

  GalleryOptions gallery_options;
  CLI::App *gallery = app.add_subcommand("gallery", "Render every method of the three plug-ins");
  gallery->add_option("-o,--output", gallery_options.output, "Directory for the pictures and index.html")
      ->capture_default_str();
  gallery->add_option("--plugin-dir", gallery_options.plugin_dir, "Where the plug-ins are");
  gallery->add_option("--width", gallery_options.width, "Picture width")->capture_default_str();
  gallery->add_option("--height", gallery_options.height, "Picture height")->capture_default_str();
  gallery->add_option("--supersample", gallery_options.supersample, "N x N samples per pixel")
      ->capture_default_str();
  gallery->add_option("-j,--threads", gallery_options.threads, "Worker threads (0: every core)");
  gallery->add_flag("-q,--quiet", gallery_options.quiet, "No progress and no summaries");
  gallery->add_option("--progress", gallery_options.progress, "auto, always or never")
      ->check(CLI::IsMember({"auto", "always", "never"}));

  try {
    // The handlers run from specific to general, since all these types derive from ParseError.
    // Help and version requests are exceptions too and must be caught first, or they would be
    // reported as usage errors. A value that does not convert gives kExitBadNumber; anything else,
    // such as a word outside an IsMember list, gives kExitUsage.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ConversionError &e) {
    throw CommandError(kExitBadNumber, e.what());
  } catch (const CLI::ParseError &e) {
    throw CommandError(kExitUsage, std::string(e.what()) + " (see --help)");
  }

  InstallStopHandlers();
  if (list->parsed())
    return List(list_plugin);
  if (render->parsed())
    return Render(*render, params, params_file, dump_params);
  // Exactly one subcommand is required, so when neither list nor render was parsed, this is
  // gallery.
  const int pictures = RunGallery(gallery_options);
  if (!gallery_options.quiet)
    std::fprintf(stderr, "%d pictures and index.html in %s\n", pictures,
                 gallery_options.output.string().c_str());
  return kExitOk;
}

} // namespace
} // namespace orbitshade

int main(int argc, char **argv) {
  // CommandError is caught first so that its own code becomes the exit status; other standard
  // exceptions all end as kExitFailure.
  try {
    return orbitshade::Run(argc, argv);
  } catch (const orbitshade::CommandError &e) {
    std::fprintf(stderr, "orbitshade: %s\n", e.what());
    return e.code();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "orbitshade: %s\n", e.what());
    return orbitshade::kExitFailure;
  }
}

// SPDX-License-Identifier: MIT
// One way from what a user gave to a render description: every front end
// (the command's subcommands, the explorer) hands over the plug-in it was
// given, the sources of settings in the order they override each other and
// the preset asked for, and gets back the plug-in resolved and the
// description composed and validated, or an error of a kind with the key at
// fault. The texts a description is written as (parameter files, pictures'
// chunks, the command that renders it again) come from here too, so every
// front end writes them alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "description/parameter_file.h"
#include "description/parameters.h"
#include "description/presets.h"
#include "output/pieces.h"
#include "output/png_io.h"
#include "session/picture.h"
#include "session/plugin_catalog.h"

namespace orbitshade {

// Reads a parameter file or a picture of any kind the savers write.
// Throws RenderError (bad input file) naming the path.
DescriptionSource ReadDescriptionFile(const std::string &path);

// "orbitshade VERSION", as pictures name their software.
std::string SoftwareName();

struct SessionRequest {
  // A name or a path given apart from the sources (the command line's
  // positional); empty: the last source that names one.
  std::string plugin;
  // Later sources override earlier ones; the preset lies under them all. A
  // Julia constant among a front end's options (kOptions) asks for the
  // Julia form of the chosen map.
  std::vector<DescriptionSource> sources;
  // Empty: the preset of the plug-in's method, if it has one; "none": the
  // plain defaults; else a preset's name.
  std::string preset;
};

struct Session {
  ResolvedPlugin plugin;
  // `plugin` as a parameter file records it (Recorded()), `plugin_table`
  // the table's fingerprint.
  RenderParameters parameters;
  const Preset *preset = nullptr;  // what lies under the sources, if any
  bool preset_asked = false;       // by name or as none, not the method's own
  // For the user: what may not be what they meant, keys as {key}.
  std::vector<std::string> warnings;

  // The method's title.
  const std::string &title() const;
};

// Resolves the plug-in in `catalog`, checks the method against its table,
// composes preset and sources, and validates the scene. Throws RenderError.
Session OpenSession(const SessionRequest &request, const PluginCatalog &catalog);

// What a server lets a request ask for.
struct RequestLimits {
  int max_iter = 100'000;
  std::int64_t max_pixels = 4096 * 4096; // of a saved picture or a range preview, of any shape
  int max_supersample = 4;
};

// The settings of how this machine runs a render: threads, lanes and the
// output's name. Throws RenderError (bad value, usage).
void CheckRunSettings(const RunSettings &run);

// A scene within a server's limits. Throws RenderError (bad value; too
// large for the picture's size).
void CheckLimits(const Scene &scene, const RequestLimits &limits);

// --dump-params: every setting, the plug-in as given.
std::string ParameterFileText(const Session &session);
// A job's pieces or frames: what shapes the pixels, the plug-in as given.
std::string JobText(const Session &session);
// The text chunks of the session's picture: its parameters (the plug-in by
// name and table), the software and the method's title.
PngWriter::Text PictureText(const Session &session);

// The render command that gives the session's picture: the plug-in as it
// was found, the method, the preset if one was asked for, and every setting
// that differs from what the preset gives; with `output`, its -o.
std::string RenderCommand(const Session &session, const std::string &output = {});

// The session with the limit its render's {maxiter} auto chose: what its
// picture records, so that it renders again exactly.
Session Resolved(const Session &session, const PreparedRender &prepared);

// A word as a POSIX shell reads it back: bare when safe, else in single quotes.
std::string ShellWord(std::string_view word);

} // namespace orbitshade

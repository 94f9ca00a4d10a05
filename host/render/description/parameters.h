// SPDX-License-Identifier: MIT
// The parameters of a render by name: one table of every parameter with its
// key, its option spelling, its help, how its text is read and printed, and
// who may set it. Parameter files, the text a picture carries, the command
// line and any other front end all go through it, so a name means the same
// everywhere.
//
// A parameter file is what --dump-params prints: one `key=value` a line,
// strings in double quotes, pairs as [a,b], doubles in their shortest exact
// form; blank lines and # comments are allowed. A file must set at least
// one parameter.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "description/scene.h"

namespace orbitshade {

enum class ProgressMode { kAuto, kAlways, kNever };

// How a command runs a render on this machine: not part of the picture.
struct RunSettings {
  int threads = 0; // 0: every core
  int lanes = 0;   // orbits in lockstep per worker; 0: the measured best
  std::string output;
  bool quiet = false;
  ProgressMode progress = ProgressMode::kAuto;
  friend bool operator==(const RunSettings &, const RunSettings &) = default;
};

// Everything a parameter file can say.
struct RenderParameters {
  // A path or a name to look up; a picture records only the name.
  std::string plugin;
  // TableFingerprint of the plug-in a picture was made with; empty if unknown.
  std::string plugin_table;
  Scene scene;
  RunSettings run;
  friend bool operator==(const RenderParameters &, const RenderParameters &) = default;
};

enum class Scope {
  kPicture, // shapes the pixels: a picture carries it and may set it
  kPlugin,  // which library runs: a picture records it but never chooses it
  kRunning, // how this machine runs the render: never from a picture
};

struct Parameter {
  const char *key;   // in files and queries; the long option is --key
  // The command line spelling ("-m,--method"), "" for a positional, or
  // nullptr for a parameter only files hold.
  const char *flags;
  int values;        // 0 for a flag, else how many values it takes
  const char *value_names; // what help shows for the values: "INT", "RE IM"
  Scope scope;
  const char *help;
  // Sets the parameter from its values as text. Throws RenderError: a bad
  // number (kBadNumber) or a bad choice or count (kUsage).
  void (*set)(RenderParameters &, const std::vector<std::string> &);
  // The values as a file holds them; none when the parameter is unset.
  std::vector<std::string> (*get)(const RenderParameters &);
  bool quoted; // text in double quotes in a file
  // The names the value is one of (a palette may also be a file), for
  // help, messages and the explorer's lists; nullptr for other values.
  const std::vector<std::string> &(*choices)() = nullptr;
  // Printed only when it matters (the Multibrot degree for other maps).
  bool (*relevant)(const RenderParameters &) = nullptr;
};

// Every parameter in the order files list them.
std::span<const Parameter> Parameters();
const Parameter *FindParameter(std::string_view key);

enum class TextFor {
  kParameterFile, // everything, the plug-in as given
  kJob,           // what shapes the pixels and the plug-in as given: a job's pieces or frames
  // What a picture carries: what shapes its pixels and the plug-in it was
  // made with, by name and method table (a path would differ from machine
  // to machine).
  kPicture,
};

// The parameters as parameter-file text. A palette file is written inline,
// so the text reproduces the picture without the file. Throws RenderError
// when the palette cannot be read.
std::string ParametersText(const RenderParameters &parameters, TextFor form);
inline std::string ParametersText(const RenderParameters &parameters, bool picture) {
  return ParametersText(parameters, picture ? TextFor::kPicture : TextFor::kParameterFile);
}

struct ParameterItem {
  std::string key;
  std::vector<std::string> values;
  int line = 0;
};

// Splits parameter-file text into items, checking its form but not the keys
// or values. Throws RenderError (bad input file) naming the line.
std::vector<ParameterItem> ParseParameterText(std::string_view text);

// Sets one item's parameter. Throws RenderError naming the key: an unknown
// key (bad input file), a bad value (bad number or usage).
void ApplyParameter(RenderParameters &parameters, const ParameterItem &item);

// The text of a parameter's values as an option would print it.
std::string ValuesText(const Parameter &parameter, const std::vector<std::string> &values);

} // namespace orbitshade

// SPDX-License-Identifier: MIT
// The render parameters as options of a subcommand: one option per entry of
// the parameter table, with its help and default, so that the command line,
// parameter files and pictures name every setting alike.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "description/parameter_file.h"
#include "description/parameters.h"
#include "session/session.h"

namespace orbitshade {

class ParameterOptions {
public:
  // Adds every parameter but those in `without` to `command`; the plug-in
  // is a positional argument. --help shows the plain defaults, and says
  // where a method's preset sets its own.
  explicit ParameterOptions(CLI::App &command, std::vector<std::string> without = {});

  // What the command line gave, as a source of settings.
  DescriptionSource Source() const;

private:
  struct Bound {
    const Parameter *parameter;
    CLI::Option *option;
    std::vector<std::string> values; // of a pair
    std::string value;               // of a single value
    bool flag = false;
  };
  std::map<std::string, Bound, std::less<>> bound_;
};

// How the command line spells a parameter: --key, or the positional's name.
std::string OptionSpelling(std::string_view key);

// --params FILE and --preset NAME|none, for the subcommands that open a
// session from a file as well as from their options.
void AddSettingsSourceOptions(CLI::App &command, std::string &params_file, std::string &preset);

// The session of `params_file` (if any) with `options` over it and `preset`
// (empty: the plug-in's own) beneath both, its run settings checked.
// Throws RenderError.
Session OpenCommandSession(const std::string &params_file, const ParameterOptions &options,
                           const std::string &preset);

} // namespace orbitshade

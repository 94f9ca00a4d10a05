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

} // namespace orbitshade

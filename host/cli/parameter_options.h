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

#include "description/parameters.h"

namespace orbitshade {

class ParameterOptions {
public:
  // Adds every parameter but those in `without` to `command`; the plug-in
  // is a positional argument. `defaults` provides the values --help shows.
  ParameterOptions(CLI::App &command, const RenderParameters &defaults,
                   std::vector<std::string> without = {});

  // Whether the command line set `key`.
  bool Given(std::string_view key) const;

  // Sets what the command line gave. Throws RenderError.
  void ApplyTo(RenderParameters &parameters) const;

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

} // namespace orbitshade

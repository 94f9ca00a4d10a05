// SPDX-License-Identifier: MIT
// The subcommands of orbitshade, one file each. Each adds itself to the
// application and, when the command line chose it, leaves in `run` what to
// do once parsing is over; `run` returns the exit code.
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

namespace orbitshade {

using CommandRun = std::function<int()>;

void AddListCommand(CLI::App &app, CommandRun &run);
void AddRenderCommand(CLI::App &app, CommandRun &run);
void AddGalleryCommand(CLI::App &app, CommandRun &run);
void AddRangeCommand(CLI::App &app, CommandRun &run);
void AddJoinCommand(CLI::App &app, CommandRun &run);
void AddAnimateCommand(CLI::App &app, CommandRun &run);
void AddServeCommand(CLI::App &app, CommandRun &run);
void AddCheckCommand(CLI::App &app, CommandRun &run);

} // namespace orbitshade

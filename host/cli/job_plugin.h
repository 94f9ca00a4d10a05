// SPDX-License-Identifier: MIT
// The plug-in of a job read from parameters (a file, a picture, the command
// line), for the subcommands that run such jobs.
#pragma once

#include "description/parameters.h"
#include "render_error.h"

namespace orbitshade {

// Opens the plug-in `parameters` names, checks the method against its table
// and makes the path absolute, as pictures record it. Throws RenderError.
PluginLibrary OpenJobPlugin(RenderParameters &parameters);

} // namespace orbitshade

// SPDX-License-Identifier: MIT
// Reading parameters from a file: a parameter file as --dump-params prints
// it, or a picture this program rendered, which carries its parameters in a
// text chunk.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "description/parameters.h"

namespace orbitshade {

// Sets every parameter the file names, except those `keep` says to keep
// (those a command line set). A picture sets only what shapes its pixels
// and the name and method table of its plug-in: never a path to a library,
// which file is written or how this machine runs the render, and never a
// palette file, since those would let a picture downloaded from elsewhere
// choose code or files. Throws RenderError with the
// path in the message: bad input file, or bad number for a value that is
// not a number.
void ApplyParameterFile(RenderParameters &parameters, const std::string &path,
                        const std::function<bool(std::string_view key)> &keep);

// The same for text already read; `picture` says where it came from.
void ApplyParameterText(RenderParameters &parameters, std::string_view text, bool picture,
                        const std::function<bool(std::string_view key)> &keep);

} // namespace orbitshade

// SPDX-License-Identifier: MIT
// OpenEXR pictures: the plug-in's raw outputs of every sample, for
// recolouring elsewhere, beside the picture's colours. Channels:
//   R, G, B    half: the picture's colours, each 8- or 16-bit value v of
//              the PNG decoded from sRGB to linear light, D(v / (2^depth - 1))
//              with D(c) = c / 12.92 up to 0.04045, else ((c + 0.055) / 1.055)^2.4,
//              in double, then rounded to float and to half (nearest, even);
//   out_x, out_y, total   float: the outputs, rounded from double;
//   iteration  uint: the count the plug-in's finish was given.
// A picture of one sample a pixel is one part holding all seven at its
// size. A supersampled one (n x n samples a pixel) is two parts: part 0,
// "picture", holds R, G, B at the picture's size W x H; part 1, "samples",
// holds the four outputs at the sample grid's, W n x H n, where sample
// (sx, sy) of pixel (x, y) is at (x n + sx, y n + sy) (sx rightwards, sy
// downwards, as the picture's pixels go). The display window is the
// picture's in both: the format shares it between parts.
// The description and the rest of the picture's text are string attributes
// under their keywords, in the first part's header.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "output/savers.h"

namespace orbitshade {

// Throws RenderError (output) when the file cannot be started.
std::unique_ptr<PictureSaver> OpenExrSaver(const PictureFileSetup &setup);
// What such a saver holds while it writes (Saver::held_bytes).
double ExrSaverBytes(const PictureFileSetup &setup);

// Whether the file starts as an OpenEXR file does.
bool IsExrFile(const std::string &path);

// The string attribute `keyword` of an OpenEXR file's header; nothing when
// it has none. Throws RenderError (bad input file) for a file that is not a
// readable OpenEXR picture, or an attribute over `max_bytes`.
std::optional<std::string> ReadExrText(const std::string &path, const std::string &keyword, std::size_t max_bytes);

} // namespace orbitshade

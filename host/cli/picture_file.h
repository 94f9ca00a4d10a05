// SPDX-License-Identifier: MIT
// What render and gallery share: one picture into its PNG file, with a
// progress bar, stopped cleanly by SIGINT or SIGTERM, and the summary line.
#pragma once

#include <string>

#include "engine/engine_pool.h"
#include "description/parameters.h"
#include "session/picture.h"
#include "output/pieces.h"

namespace orbitshade {

// Renders `parameters` into parameters.run.output with the pool; the PNG
// carries the parameters and `title`. With `piece`, only that piece of the
// picture, as a piece file. Progress goes to `progress`, or to a bar of its
// own. Throws RenderError.
RenderSummary RenderPictureFile(EnginePool &pool, const RenderParameters &parameters,
                                const std::string &title, const PieceIndex *piece = nullptr,
                                ProgressObserver *progress = nullptr);

// The text chunks of the picture `parameters` describe, as its PNG carries them.
PngWriter::Text PictureText(const RenderParameters &parameters, const std::string &title);

// The PNG of the same picture, in memory: what the explorer sends for a
// saved picture, byte for byte the file above. Throws RenderError.
std::string RenderPicturePng(EnginePool &pool, const RenderParameters &parameters,
                             const std::string &title, const CancelToken *cancel);

// The one-line summary for standard error.
std::string SummaryLine(const RenderSummary &summary);

} // namespace orbitshade

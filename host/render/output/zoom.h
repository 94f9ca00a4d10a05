// SPDX-License-Identifier: MIT
// The views of a zoom from one view to another, frame by frame: the width
// changes by the same factor every frame, so the zoom looks steady, and the
// centre moves in step with the width, reaching the end view's centre as
// the width reaches its width. Deep frames keep their centres in as many
// digits as their widths need.
#pragma once

#include "description/scene.h"

namespace orbitshade {

struct ZoomSettings {
  int frames = 2;
  // Iterations from the first view's to the last's, in step with the depth
  // (the logarithm of the width); otherwise the first view's throughout.
  bool grow_iterations = false;
};

// Frame `frame` (0 to frames - 1): `from` with the centre, width and, if
// asked, iterations of the zoom at that frame; the first and last frames
// have exactly the two views' values.
Scene ZoomFrame(const Scene &from, const Scene &to, const ZoomSettings &zoom,
                     int frame);

} // namespace orbitshade

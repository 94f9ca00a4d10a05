// SPDX-License-Identifier: MIT
// The deep view the tests and the benchmarks share: a point whose escape
// counts stay a few hundred at any depth.
#pragma once

#include "description/scene.h"

namespace orbitshade::testing {

// A Misiurewicz point of the Mandelbrot set, where three arms meet at
// every depth.
inline constexpr char kMisiurewiczRe[] =
    "-0.101096363845622161025785445738622565463805442826253483876931177660780840740470584274821219"
    "810516779033404531908556741193971546144260911882355703907680301615758418143435454482306810666";
inline constexpr char kMisiurewiczIm[] =
    "0.9562865108091415007710960577299774358098333365105291700343143215005246590657167325269784107"
    "87339807204344472492646928436675240656746572265620081571974155131383122805488444381057167787";

// A view `width` wide of `wide` x `high` pixels around the decimal centre
// (re, im).
inline Scene DeepScene(const char *re, const char *im, WideDouble width, int maxiter, int wide,
                       int high) {
  Scene s;
  s.view.center = {*Decimal::Parse(re), *Decimal::Parse(im)};
  s.view.width = width;
  s.view.pixels_wide = wide;
  s.view.pixels_high = high;
  s.maxiter = maxiter;
  return s;
}

} // namespace orbitshade::testing

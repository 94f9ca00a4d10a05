// SPDX-License-Identifier: MIT
#include "zoom.h"

#include <cmath>

namespace orbitshade {

Scene ZoomFrame(const Scene &from, const Scene &to, const ZoomSettings &zoom,
                     int frame) {
  Scene scene = from;
  if (frame <= 0 || zoom.frames <= 1)
    return scene;
  const bool last = frame >= zoom.frames - 1;
  const double t = last ? 1.0 : static_cast<double>(frame) / (zoom.frames - 1);
  const double w0 = from.view.width, w1 = to.view.width;
  const double width = last ? w1 : w0 * std::pow(w1 / w0, t);
  // How far the centre has come: the share of the width change so far, so
  // that the end view's centre keeps its place as the view closes in on it.
  const double s = last ? 1.0 : w0 == w1 ? t : (w0 - width) / (w0 - w1);
  const Complex c0 = from.view.center.Rounded(), c1 = to.view.center.Rounded();
  scene.view.width = width;
  // The end frame keeps every digit of its centre; the frames between move in
  // doubles.
  scene.view.center =
      last ? to.view.center : PlanePoint(Complex{c0.re + (c1.re - c0.re) * s, c0.im + (c1.im - c0.im) * s});
  if (zoom.grow_iterations)
    scene.maxiter = last ? to.maxiter
                        : static_cast<int>(std::lround(from.maxiter + (to.maxiter - from.maxiter) * t));
  return scene;
}

} // namespace orbitshade

// SPDX-License-Identifier: MIT
// What a caller holds on to while a job runs: a std::stop_token to cancel it
// (from any thread: a job checks it at every pixel and stops within a row,
// and every wait in the library wakes on it), an observer of its progress,
// and how urgent it is. All belong to the caller, not to the library.
#pragma once

#include <cstdint>
#include <stop_token>

namespace orbitshade {

enum class Phase {
  kReference, // the reference orbit of a deep view: iterations, not rows
  kPreview,   // the pass that sets the colour range
  kRender,    // the picture's own rows
};

struct RenderEstimate; // session/estimate.h

// Called on the thread that runs the job, as rows are delivered in order.
class ProgressObserver {
public:
  virtual ~ProgressObserver() = default;
  virtual void OnProgress(Phase phase, std::int64_t rows_done, std::int64_t rows_total) = 0;
  // Once a picture's colours are planned, before its rows start.
  virtual void OnEstimate(const RenderEstimate &) {}
};

// Workers take rows of interactive jobs (a viewer's tiles) before those of
// batch jobs (pictures, previews), and those before idle ones (what a
// viewer may ask next); within a class, as RenderJob's client and order say.
enum class Priority { kInteractive, kBatch, kIdle };

} // namespace orbitshade

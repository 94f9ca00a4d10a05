// SPDX-License-Identifier: MIT
// What a caller holds on to while a job runs: a token to cancel it and an
// observer of its progress. Both belong to the caller, not to the library.
#pragma once

#include <atomic>
#include <cstdint>

namespace orbitshade {

// Cancel() may be called from any thread, and from a signal handler: it is
// one lock-free store. A job checks the token at every pixel, so it stops
// within a row.
class CancelToken {
public:
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

private:
  std::atomic<bool> cancelled_{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
};

enum class Phase {
  kReference, // the reference orbit of a deep view: iterations, not rows
  kPreview,   // the pass that sets the colour range
  kRender,  // the picture's own rows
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

} // namespace orbitshade

// SPDX-License-Identifier: MIT
// Reference orbits shared between requests. Every tile of one level of a
// deep view needs the same one, and at depth it costs more than the tile's
// pixels: it is computed once, kept in an LRU cache bounded in bytes, and a
// request that needs one already being computed waits for that computation.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "deep/reference_orbit.h"
#include "description/scene.h"
#include "job_control.h"
#include "lru_cache.h"

namespace orbitshade::serve {

class ReferenceCache {
public:
  using Compute = std::function<std::shared_ptr<const ReferenceOrbit>(const Scene &, std::stop_token,
                                                                      ProgressObserver *)>;

  explicit ReferenceCache(std::size_t max_bytes, Compute compute = ComputeReferenceOrbit);
  ReferenceCache(const ReferenceCache &) = delete;
  ReferenceCache &operator=(const ReferenceCache &) = delete;

  // The reference orbit of `scene`: kept, being computed for another
  // request, or computed on this thread. A computation stops once no one
  // waits for it any more, and one that fails is not kept. Throws
  // RenderError (cancelled once `stop` is requested), or what the
  // computation throws.
  std::shared_ptr<const ReferenceOrbit> Get(const Scene &scene, std::stop_token stop);

  struct Stats {
    std::uint64_t computed = 0; // computations that finished
    std::size_t entries = 0;
    std::size_t bytes = 0;
    int waiting = 0; // requests on computations not yet done, the computing ones too
  };
  Stats stats() const;

private:
  struct Flight;

  std::shared_ptr<const ReferenceOrbit> ComputeHere(const std::string &key, const Scene &scene,
                                                    const std::stop_token &stop,
                                                    std::unique_lock<std::mutex> &lock);
  void Leave(Flight &flight);

  const Compute compute_;
  mutable std::mutex mutex_;
  std::condition_variable_any done_; // a flight has landed
  LruCache<std::shared_ptr<const ReferenceOrbit>> kept_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  std::uint64_t computed_ = 0;
};

} // namespace orbitshade::serve

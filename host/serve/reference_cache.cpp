// SPDX-License-Identifier: MIT
#include "reference_cache.h"

#include "render_error.h"

namespace orbitshade::serve {

// One computation and the requests waiting for it, the computing one
// included. It is stopped when the last of them has gone. Under the
// cache's mutex but for `stop`.
struct ReferenceCache::Flight {
  std::stop_source stop;
  int waiters = 1;
  bool done = false;
  std::shared_ptr<const ReferenceOrbit> orbit;
  std::exception_ptr failure;
};

namespace {

[[noreturn]] void ThrowCancelled() { throw RenderError(ErrorKind::kCancelled, "the render was cancelled"); }

bool IsCancellation(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RenderError &e) {
    return e.kind() == ErrorKind::kCancelled;
  } catch (...) {
    return false;
  }
}

} // namespace

ReferenceCache::ReferenceCache(std::size_t max_bytes, Compute compute)
    : compute_(std::move(compute)), kept_(max_bytes) {}

void ReferenceCache::Leave(Flight &flight) {
  if (--flight.waiters == 0)
    flight.stop.request_stop();
}

std::shared_ptr<const ReferenceOrbit> ReferenceCache::Get(const Scene &scene, std::stop_token stop) {
  const std::string key = ReferenceOrbitKey(scene);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop.stop_requested())
      ThrowCancelled();
    if (const auto *kept = kept_.Find(key))
      return *kept;
    const auto running = flights_.find(key);
    // A computation everyone has left is stopping: start another.
    if (running == flights_.end() || running->second->stop.stop_requested())
      return ComputeHere(key, scene, stop, lock);

    const std::shared_ptr<Flight> flight = running->second;
    ++flight->waiters;
    if (!done_.wait(lock, stop, [&] { return flight->done; })) {
      Leave(*flight);
      ThrowCancelled();
    }
    --flight->waiters;
    if (!flight->failure)
      return flight->orbit;
    // Stopped for want of waiters while this one arrived: try again.
    if (!IsCancellation(flight->failure) || stop.stop_requested())
      std::rethrow_exception(flight->failure);
  }
}

std::shared_ptr<const ReferenceOrbit> ReferenceCache::ComputeHere(const std::string &key, const Scene &scene,
                                                                  const std::stop_token &stop,
                                                                  std::unique_lock<std::mutex> &lock) {
  const auto flight = std::make_shared<Flight>();
  flights_[key] = flight;
  lock.unlock();
  std::shared_ptr<const ReferenceOrbit> orbit;
  std::exception_ptr failure;
  {
    // This request leaves the flight when its own stop is requested; the
    // computation stops once no one waits for it.
    const std::stop_callback leave(stop, [&] {
      std::lock_guard guard(mutex_);
      Leave(*flight);
    });
    try {
      orbit = compute_(scene, flight->stop.get_token(), nullptr);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  lock.lock();
  if (const auto it = flights_.find(key); it != flights_.end() && it->second == flight)
    flights_.erase(it);
  if (!failure) {
    ++computed_;
    kept_.Add(key, orbit, static_cast<std::size_t>(ReferenceOrbitBytes(scene)) + key.size());
  }
  flight->done = true;
  flight->orbit = orbit;
  flight->failure = failure;
  done_.notify_all();
  if (failure)
    std::rethrow_exception(failure);
  return orbit;
}

ReferenceCache::Stats ReferenceCache::stats() const {
  std::lock_guard lock(mutex_);
  int waiting = 0;
  for (const auto &[key, flight] : flights_)
    waiting += flight->waiters;
  return {computed_, kept_.size(), kept_.cost(), waiting};
}

} // namespace orbitshade::serve

// SPDX-License-Identifier: MIT
#include "reference_cache.h"

#include <chrono>
#include <future>

#include "render_error.h"

namespace orbitshade::serve {

using namespace std::chrono_literals;

// One computation and the requests waiting for it, the computing one
// included. Its token is set when the last of them has gone.
struct ReferenceCache::Flight {
  CancelToken cancel;
  int waiters = 1; // under the cache's mutex
  std::promise<std::shared_ptr<const ReferenceOrbit>> promise;
  std::shared_future<std::shared_ptr<const ReferenceOrbit>> result = promise.get_future().share();
};

namespace {

[[noreturn]] void ThrowCancelled() {
  throw RenderError(ErrorKind::kCancelled, "the render was cancelled");
}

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
    : max_bytes_(max_bytes), compute_(std::move(compute)) {}

void ReferenceCache::Leave(Flight &flight) {
  if (--flight.waiters == 0)
    flight.cancel.Cancel();
}

std::shared_ptr<const ReferenceOrbit> ReferenceCache::Get(const Scene &scene, const CancelToken &token) {
  const std::string key = ReferenceOrbitKey(scene);
  for (;;) {
    std::unique_lock lock(mutex_);
    if (token.cancelled())
      ThrowCancelled();
    if (const auto kept = index_.find(key); kept != index_.end()) {
      order_.splice(order_.begin(), order_, kept->second.first);
      return kept->second.first->second;
    }
    const auto running = flights_.find(key);
    // A computation everyone has left is stopping: start another.
    if (running == flights_.end() || running->second->cancel.cancelled())
      return ComputeHere(key, scene, token, lock);

    const std::shared_ptr<Flight> flight = running->second;
    ++flight->waiters;
    lock.unlock();
    // The token is a flag no one signals: look at it between short waits.
    while (flight->result.wait_for(10ms) != std::future_status::ready) {
      if (token.cancelled()) {
        lock.lock();
        Leave(*flight);
        ThrowCancelled();
      }
    }
    lock.lock();
    --flight->waiters;
    lock.unlock();
    try {
      return flight->result.get();
    } catch (...) {
      // Stopped for want of waiters while this one arrived: try again.
      if (!IsCancellation(std::current_exception()) || token.cancelled())
        throw;
    }
  }
}

std::shared_ptr<const ReferenceOrbit> ReferenceCache::ComputeHere(const std::string &key, const Scene &scene,
                                                                  const CancelToken &token,
                                                                  std::unique_lock<std::mutex> &lock) {
  const auto flight = std::make_shared<Flight>();
  flights_[key] = flight;
  lock.unlock();

  // This request stays a waiter until its own token is set, which the
  // computation, watching the flight's token, does not see: look at each
  // progress report.
  class Watch final : public ProgressObserver {
  public:
    Watch(ReferenceCache &cache, Flight &flight, const CancelToken &token)
        : cache_(cache), flight_(flight), token_(token) {}
    void OnProgress(Phase, std::int64_t, std::int64_t) override {
      if (left_ || !token_.cancelled())
        return;
      left_ = true;
      std::lock_guard lock(cache_.mutex_);
      cache_.Leave(flight_);
    }

  private:
    ReferenceCache &cache_;
    Flight &flight_;
    const CancelToken &token_;
    bool left_ = false;
  } watch(*this, *flight, token);

  std::shared_ptr<const ReferenceOrbit> orbit;
  std::exception_ptr failure;
  try {
    orbit = compute_(scene, &flight->cancel, &watch);
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  if (const auto it = flights_.find(key); it != flights_.end() && it->second == flight)
    flights_.erase(it);
  if (!failure) {
    ++computed_;
    Keep(key, static_cast<std::size_t>(ReferenceOrbitBytes(scene)) + key.size(), orbit);
  }
  lock.unlock();
  if (failure) {
    flight->promise.set_exception(failure);
    std::rethrow_exception(failure);
  }
  flight->promise.set_value(orbit);
  return orbit;
}

void ReferenceCache::Keep(const std::string &key, std::size_t bytes,
                          std::shared_ptr<const ReferenceOrbit> orbit) {
  if (index_.count(key) != 0 || bytes > max_bytes_)
    return;
  order_.emplace_front(key, std::move(orbit));
  index_.emplace(key, std::make_pair(order_.begin(), bytes));
  bytes_ += bytes;
  while (bytes_ > max_bytes_) {
    const auto last = index_.find(order_.back().first);
    bytes_ -= last->second.second;
    index_.erase(last);
    order_.pop_back();
  }
}

ReferenceCache::Stats ReferenceCache::stats() const {
  std::lock_guard lock(mutex_);
  int waiting = 0;
  for (const auto &[key, flight] : flights_)
    waiting += flight->waiters;
  return {computed_, order_.size(), bytes_, waiting};
}

} // namespace orbitshade::serve

// SPDX-License-Identifier: MIT
// The explorer's cache of reference orbits, with a computation the test
// holds: requests that share one computation, leave it, or see it fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "reference_cache.h"
#include "render_error.h"

namespace orbitshade {
namespace {

using namespace std::chrono_literals;

// A computation that waits until it is let go, stops when its stop is
// requested, and fails once if told to.
struct HeldComputation {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool released = false;
  bool fail_next = false;
  int started = 0, stopped = 0;

  serve::ReferenceCache::Compute Function() {
    return [this](const Scene &, std::stop_token stop, ProgressObserver *) {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      if (!changed.wait(lock, stop, [this] { return released; })) {
        ++stopped;
        changed.notify_all();
        throw RenderError(ErrorKind::kCancelled, "cancelled");
      }
      if (std::exchange(fail_next, false))
        throw RenderError(ErrorKind::kInternal, "failed");
      return std::make_shared<const ReferenceOrbit>();
    };
  }
  void WaitFor(int &count, int value) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return count >= value; }));
  }
  int Read(const int &count) {
    std::lock_guard lock(mutex);
    return count;
  }
  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

void WaitForWaiting(const serve::ReferenceCache &cache, int waiting) {
  for (int i = 0; i < 1000 && cache.stats().waiting != waiting; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(cache.stats().waiting, waiting);
}

Scene DeepScene(int maxiter) {
  Scene s;
  s.view.width = 1e-30;
  s.maxiter = maxiter;
  return s;
}

bool Cancelled(std::future<std::shared_ptr<const ReferenceOrbit>> &request) {
  try {
    request.get();
  } catch (const RenderError &e) {
    return e.kind() == ErrorKind::kCancelled;
  }
  return false;
}

TEST(ReferenceCache, RequestsShareOneComputationAndAFailureIsNotKept) {
  HeldComputation held;
  serve::ReferenceCache cache(1u << 20, held.Function());
  const Scene scene = DeepScene(400);
  std::stop_source tokens[4];
  std::vector<std::future<std::shared_ptr<const ReferenceOrbit>>> requests;
  held.fail_next = true;
  for (std::stop_source &token : tokens)
    requests.push_back(std::async(std::launch::async, [&] { return cache.Get(scene, token.get_token()); }));
  WaitForWaiting(cache, 4);
  held.Release();
  for (auto &request : requests)
    EXPECT_THROW(request.get(), RenderError);
  EXPECT_EQ(held.Read(held.started), 1);
  EXPECT_EQ(cache.stats().entries, 0u);

  // Computed again, then kept: the same orbit for every later request.
  const auto orbit = cache.Get(scene, tokens[0].get_token());
  EXPECT_EQ(held.Read(held.started), 2);
  EXPECT_EQ(cache.Get(scene, tokens[1].get_token()), orbit);
  EXPECT_EQ(held.Read(held.started), 2);
  EXPECT_EQ(cache.stats().computed, 1u);
}

TEST(ReferenceCache, AComputationStopsOnlyWhenEveryRequestHasGone) {
  HeldComputation held;
  serve::ReferenceCache cache(1u << 20, held.Function());
  const Scene scene = DeepScene(400);
  std::stop_source computing, waiting;
  auto first = std::async(std::launch::async, [&] { return cache.Get(scene, computing.get_token()); });
  held.WaitFor(held.started, 1);
  auto second = std::async(std::launch::async, [&] { return cache.Get(scene, waiting.get_token()); });
  WaitForWaiting(cache, 2);

  // The computing request's client goes: it goes on for the one waiting.
  computing.request_stop();
  WaitForWaiting(cache, 1);
  EXPECT_EQ(held.Read(held.stopped), 0);
  // The waiting one goes too: the computation stops, and no one hangs.
  waiting.request_stop();
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(Cancelled(second));
  held.WaitFor(held.stopped, 1);
  EXPECT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(Cancelled(first));
  EXPECT_EQ(cache.stats().entries, 0u);

  // A later request starts afresh.
  held.Release();
  EXPECT_NE(cache.Get(scene, {}), nullptr);
  EXPECT_EQ(held.Read(held.started), 2);
}

TEST(ReferenceCache, KeepsTheMostRecentlyUsedWithinItsBytes) {
  HeldComputation held;
  held.Release();
  const Scene a = DeepScene(1000), b = DeepScene(1001), c = DeepScene(1002);
  auto bytes = [](const Scene &s) {
    return static_cast<std::size_t>(ReferenceOrbitBytes(s)) + ReferenceOrbitKey(s).size();
  };
  const std::size_t two = bytes(a) + bytes(b) + bytes(c) - 1; // room for any two
  serve::ReferenceCache cache(two, held.Function());
  const std::stop_token token;
  cache.Get(a, token);
  cache.Get(b, token);
  cache.Get(a, token); // a is now the most recent
  cache.Get(c, token); // b goes
  EXPECT_EQ(held.Read(held.started), 3);
  EXPECT_EQ(cache.stats().entries, 2u);
  EXPECT_EQ(cache.stats().bytes, bytes(a) + bytes(c));
  cache.Get(a, token);
  EXPECT_EQ(held.Read(held.started), 3);
  cache.Get(b, token);
  EXPECT_EQ(held.Read(held.started), 4);

  // An orbit larger than the whole bound is computed, never kept.
  serve::ReferenceCache small(bytes(a) - 1, held.Function());
  small.Get(a, token);
  EXPECT_EQ(small.stats().entries, 0u);
  EXPECT_EQ(small.stats().bytes, 0u);
}

} // namespace
} // namespace orbitshade

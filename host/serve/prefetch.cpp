// SPDX-License-Identifier: MIT
#include "prefetch.h"

#include <charconv>

namespace orbitshade::serve {

// Runs one piece of work ahead of need on a thread of its own while no request is active. Aim()
// leaves the target, and a Busy held around a request stops running work and, when it ends,
// restarts the idle time and wakes Loop(). The state is shared under mutex_, which is released
// while work_ runs.
IdlePrefetch::IdlePrefetch(std::chrono::milliseconds idle, Work work)
    : idle_(idle), work_(std::move(work)), thread_([this] { Loop(); }) {}

IdlePrefetch::~IdlePrefetch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    running_.request_stop();
  }
  wake_.notify_all();
  thread_.join();
}

std::optional<PrefetchAim> IdlePrefetch::AimOf(std::string_view path, const Query &query) {
  PrefetchAim aim;
  int *parts[] = {&aim.z, &aim.x, &aim.y};
  std::string_view rest = path;
  for (int k = 0; k < 3; ++k) {
    // 5/12/9.png gives z 5, x 12 and y 9. The end test comes before *end, which must not be read
    // past the path.
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), *parts[k]);
    if (error != std::errc() || end == rest.data() + rest.size() || *end != (k < 2 ? '/' : '.'))
      return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
  }
  aim.path = path;
  for (const auto &[key, value] : query) {
    if (key == "order") {
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), aim.order);
      if (error != std::errc())
        return std::nullopt;
    } else if (key != "client" && key != "crop" && key != "pass") {
      aim.query.emplace(key, value);
    }
  }
  return aim;
}

// For one z and query the lower order wins: with 3 held, a 5 is dropped and a 1 replaces it.
// Another z or query replaces the aim whatever its order.
void IdlePrefetch::Aim(PrefetchAim aim) {
  std::lock_guard lock(mutex_);
  if (aim_ && aim_->z == aim.z && aim_->query == aim.query && aim_->order <= aim.order)
    return;
  aim_ = std::move(aim);
}

bool IdlePrefetch::Running() {
  std::lock_guard lock(mutex_);
  return working_;
}

IdlePrefetch::Busy::Busy(IdlePrefetch *owner) : owner_(owner) {
  if (owner_ == nullptr)
    return;
  std::lock_guard lock(owner_->mutex_);
  ++owner_->active_;
  owner_->running_.request_stop();
}

IdlePrefetch::Busy::~Busy() {
  if (owner_ == nullptr)
    return;
  {
    std::lock_guard lock(owner_->mutex_);
    --owner_->active_;
    owner_->last_ = Clock::now();
  }
  owner_->wake_.notify_all();
}

void IdlePrefetch::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || (aim_ && active_ == 0); });
    if (stopping_)
      return;
    // Idle for long enough: a request that came and went meanwhile counts.
    const Clock::time_point until = last_ + idle_;
    if (Clock::now() < until) {
      // With idle_ at 2 s and last_ at 10 s this sleeps until 12 s; a request that ended at 11 s
      // makes the next round wait until 13 s.
      wake_.wait_until(lock, until, [this] { return stopping_ || active_ > 0; });
      continue;
    }
    const PrefetchAim aim = *aim_;
    // A stop request cannot be taken back, so each round needs a new source.
    running_ = std::stop_source();
    const std::stop_token stop = running_.get_token();
    working_ = true;
    lock.unlock();
    try {
      work_(aim, stop);
    } catch (...) {
      // What it could not do is done when asked for.
    }
    lock.lock();
    working_ = false;
    // Done, or stopped part-way: again for the same aim once idle.
    if (!stop.stop_requested() && aim_ && aim_->path == aim.path && aim_->query == aim.query)
      aim_.reset();
  }
}

} // namespace orbitshade::serve

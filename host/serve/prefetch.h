// SPDX-License-Identifier: MIT
// Work for an idle server: the tiles a viewer's next zoom in asks first,
// computed while no request runs and given up as soon as one comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "tile_request.h"

namespace orbitshade::serve {

// The tile a viewer asked for nearest its screen's centre.
struct PrefetchAim {
  std::string path; // z/x/y.png
  int z = 0, x = 0, y = 0;
  Query query;      // without the keys that only say how and for whom
  double order = 0; // its distance from the screen's centre
};

class IdlePrefetch {
public:
  using Work = std::function<void(const PrefetchAim &, std::stop_token)>;
  // `work` runs on a thread of its own for the latest aim, once no request
  // has run for `idle`; a request that comes stops it, and it runs again
  // for the same aim when the server is idle once more.
  IdlePrefetch(std::chrono::milliseconds idle, Work work);
  ~IdlePrefetch();
  IdlePrefetch(const IdlePrefetch &) = delete;
  IdlePrefetch &operator=(const IdlePrefetch &) = delete;

  // A tile request: aims at it if it is of another view or level than the
  // aim, or nearer the centre. Another request stays where it is.
  static std::optional<PrefetchAim> AimOf(std::string_view path, const Query &query);
  void Aim(PrefetchAim aim);
  // Whether the work runs now.
  bool Running();

  // Held while a request runs: it stops the work under way, and none
  // starts until every one has ended and the server has been idle.
  class Busy {
  public:
    explicit Busy(IdlePrefetch *owner = nullptr);
    ~Busy();
    Busy(Busy &&other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;
    Busy &operator=(Busy &&) = delete;

  private:
    IdlePrefetch *owner_;
  };

private:
  using Clock = std::chrono::steady_clock;
  void Loop();

  const std::chrono::milliseconds idle_;
  const Work work_;
  std::mutex mutex_;
  std::condition_variable wake_;
  int active_ = 0;
  Clock::time_point last_ = Clock::now();
  std::optional<PrefetchAim> aim_;
  std::stop_source running_;
  bool working_ = false;
  bool stopping_ = false;
  std::thread thread_; // last: it uses everything above
};

} // namespace orbitshade::serve

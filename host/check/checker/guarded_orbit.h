// SPDX-License-Identifier: MIT
// One method of one loaded library driven by the calling protocol, as a
// host's lane drives it, on a record with canary bytes before and behind it
// and history arrays with canaries around them. With write checks on, every
// call is judged against the record map: which fields it wrote that no
// routine may write, and which history entries besides the step's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "call_watch.h"
#include "plugin_library.h"

namespace orbitshade::check {

struct Point {
  double x;
  double y;
};

struct OrbitPlan {
  std::string name; // "an orbit of NaN points": how reports name it
  double seed_x = -0.5;
  double seed_y = 0.1;
  std::vector<Point> points; // one step each; never empty
};

// The orbit of z -> z^2 + c from 0, as a host steps through it: up to
// `maxiter` points, the first one outside radius 2 included.
OrbitPlan MandelbrotOrbit(double cx, double cy, int maxiter);

// The host's epsilon and est_scale for every orbit the checker runs.
inline constexpr double kEpsilon = 0.05;
inline constexpr double kEstScale = 1.0;

struct Violation {
  Routine routine;
  std::string where; // what was written: fields by name, history entries, the bytes around the record
  std::string text;  // the whole sentence
};

class Lane {
public:
  static constexpr std::size_t kGuardBytes = 64;
  static constexpr std::size_t kHistoryGuard = 8; // doubles before and behind each array

  Lane(const PluginLibrary &library, int method, unsigned char fill, bool check_writes);
  ~Lane();
  Lane(const Lane &) = delete;
  Lane &operator=(const Lane &) = delete;

  // Calls bind; false when it filled neither hook slot.
  bool Bind();
  // Places the orbit's inputs and calls begin.
  void Start(const OrbitPlan &plan);
  // The next step; false once every point of the orbit has had its step.
  bool StepNext();
  // Calls the routine bind installed.
  void Finish();
  void Run(const OrbitPlan &plan);

  OrbitState &state() { return record_.state; }
  const OrbitState &state() const { return record_.state; }
  // The record's bytes, without the canaries around it.
  const unsigned char *bytes() const { return reinterpret_cast<const unsigned char *>(&record_.state); }
  unsigned char fill() const { return fill_; }

  const std::vector<Violation> &violations() const { return violations_; }

private:
  struct alignas(16) Guarded {
    unsigned char head[kGuardBytes];
    OrbitState state;
    unsigned char tail[kGuardBytes];
  };

  // Some step of the orbit, not known which: a long orbit's far writes.
  static constexpr int32_t kAnyStep = -2;

  // `step` is the iteration of a step, -1 for begin and the finish, or kAnyStep.
  std::string When(Routine routine, int32_t step) const;
  void CheckRecord(const Guarded &before, Routine routine, int32_t step);
  void CheckHistories(Routine routine, int32_t step);
  void Note(Routine routine, const std::string &where, const std::string &text);
  double *History(int which) { return histories_[which].data() + kHistoryGuard; }

  const MethodEntry &method_;
  const unsigned char fill_;
  const bool check_writes_;
  Guarded record_;
  OrbitRoutine finish_ = nullptr;
  const OrbitPlan *plan_ = nullptr;
  std::size_t next_ = 0;
  std::vector<double> histories_[4];
  std::vector<double> shadow_[4]; // each entry as its step left it
  std::vector<Violation> violations_;
  std::set<std::string> seen_; // routine and place of every violation kept
};

// The writes between two images of the record that no routine may make:
// "x (byte 7, an input only the host writes)", or empty; `names` receives
// the fields' names alone.
std::string ForbiddenWrites(const unsigned char *before, const unsigned char *after,
                            std::string *names = nullptr);

} // namespace orbitshade::check

// SPDX-License-Identifier: MIT
#include "guarded_orbit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "record_map.h"

namespace orbitshade::check {

namespace {

// Drives one method of a library through bind, begin, steps and finish, and collects the writes
// its routines may not make. With write checks on, begin, each step and the finish run between a
// copy of the record and a comparison with it, while the history arrays are compared with shadow
// arrays that hold what each step left. Bind has to come before Finish, since it finds the routine
// Finish calls, and Start before the steps, since it sizes the arrays. Lanes share a pool of spare
// arrays.
const char *const kHistoryNames[4] = {"hist_a", "hist_b", "hist_c", "hist_d"};

// Short orbits have every history entry compared after every step; long
// ones the entries beside the step's own, and all of them at the finish.
constexpr std::size_t kFullHistoryCheck = 2048;

// Compares bits because the fill may be a NaN, which == would call unequal to itself; it also
// tells 0.0 from -0.0.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Repeats the byte through all eight bytes of the double: a fill of 0xFF gives a NaN.
double FillDouble(unsigned char fill) {
  double v;
  std::memset(&v, fill, sizeof v);
  return v;
}

// The byte ranges of the record no routine may write, adjacent fields merged:
// compared after every call before anything is named.
struct Range {
  std::size_t offset, size;
};
// Built once, on the first call. Merging relies on neighbours in kRecordFields being neighbours in
// the record too; otherwise the ranges stay correct but more numerous.
const std::vector<Range> &ForbiddenRanges() {
  static const std::vector<Range> ranges = [] {
    std::vector<Range> out;
    for (const RecordField &f : kRecordFields) {
      if (RoutineMayWrite(f.role))
        continue;
      // Two 8-byte fields at offsets 0 and 8 become one range {0, 16}; a writable field at 16
      // leaves a gap, so one at 24 opens a new range.
      if (!out.empty() && out.back().offset + out.back().size == f.offset)
        out.back().size += f.size;
      else
        out.push_back({f.offset, f.size});
    }
    return out;
  }();
  return ranges;
}

// History arrays outlive their lane, so that a long orbit after another
// reuses pages already in place.
std::vector<std::vector<double>> &SparePool() {
  // Nothing locks the pool, so lanes must be made and destroyed by one thread at a time.
  static std::vector<std::vector<double>> pool;
  return pool;
}

// The array comes back with its old size and contents, so Start has to assign it before use.
std::vector<double> TakeSpare() {
  std::vector<std::vector<double>> &pool = SparePool();
  if (pool.empty())
    return {};
  std::vector<double> v = std::move(pool.back());
  pool.pop_back();
  return v;
}

std::string ByteRange(std::size_t first, std::size_t last) {
  return first == last ? "byte " + std::to_string(first)
                       : "bytes " + std::to_string(first) + " to " + std::to_string(last);
}

} // namespace

// The point is stored before the radius test, so the escaping one is kept: c = 1 gives 1, 2, 5 and
// stops there, as 2 lies on the radius and not beyond it. A maxiter of 0 leaves the plan without
// points.
OrbitPlan MandelbrotOrbit(double cx, double cy, int maxiter) {
  OrbitPlan plan;
  plan.seed_x = cx;
  plan.seed_y = cy;
  double zx = 0.0, zy = 0.0;
  for (int i = 0; i < maxiter; ++i) {
    const double x = zx * zx - zy * zy + cx;
    // Needs the old zx, which is why the new one waits in x.
    zy = 2.0 * zx * zy + cy;
    zx = x;
    plan.points.push_back({zx, zy});
    if (zx * zx + zy * zy > 4.0)
      break;
  }
  char name[96];
  std::snprintf(name, sizeof name, "the orbit of c = %g%+gi (%zu iterations)", cx, cy,
                plan.points.size());
  plan.name = name;
  return plan;
}

// Both pointers must reach a whole OrbitState image. Names are appended to whatever the caller's
// string already holds.
std::string ForbiddenWrites(const unsigned char *before, const unsigned char *after,
                            std::string *names) {
  std::string out;
  for (const RecordField &f : kRecordFields) {
    if (RoutineMayWrite(f.role) || std::memcmp(before + f.offset, after + f.offset, f.size) == 0)
      continue;
    std::size_t first = f.size, last = 0;
    for (std::size_t i = 0; i < f.size; ++i)
      if (before[f.offset + i] != after[f.offset + i]) {
        first = std::min(first, i);
        last = i;
      }
    out += out.empty() ? "" : ", ";
    out += f.name;
    if (names != nullptr)
      *names += (names->empty() ? "" : ", ") + std::string(f.name);
    out += " (";
    // A field of up to 8 bytes changed at both its ends is reported without a range. If only the
    // last byte of a double at offset 16 changed, the text says byte 23, counted from the start of
    // the record.
    if (f.size > 8 || first != 0 || last + 1 != f.size)
      out += ByteRange(f.offset + first, f.offset + last) + ", ";
    out += RoleText(f.role);
    out += ")";
  }
  return out;
}

// The method entry is held by reference, so it must outlive the lane. The fill covers the canaries
// and the state alike.
Lane::Lane(const PluginLibrary &library, int method, unsigned char fill, bool check_writes)
    : method_(library.method(method)), fill_(fill), check_writes_(check_writes) {
  std::memset(&record_, fill_, sizeof record_);
  for (int h = 0; h < 4; ++h) {
    histories_[h] = TakeSpare();
    shadow_[h] = TakeSpare();
  }
}

Lane::~Lane() {
  for (int h = 0; h < 4; ++h) {
    SparePool().push_back(std::move(histories_[h]));
    SparePool().push_back(std::move(shadow_[h]));
  }
}

// Keeps the first report for each routine and place, and 16 at most: a step that writes the same
// field in every iteration is noted once, with its first iteration.
void Lane::Note(Routine routine, const std::string &where, const std::string &text) {
  const std::string key = std::string(RoutineName(routine)) + "|" + where;
  if (violations_.size() >= 16 || !seen_.insert(key).second)
    return;
  violations_.push_back({routine, where, text});
}

// The slots hold fill bytes before the call, not null, so a filled slot is recognised by its
// changed bits; finish_a wins if both changed. Calling it again on the same lane would see no
// change if bind stored the same pointer, and return false.
bool Lane::Bind() {
  OrbitState &s = record_.state;
  const OrbitRoutine a = s.finish_a, b = s.finish_b;
  Call(method_.bind, &s, Routine::kBind, 0);
  if (std::memcmp(&a, &s.finish_a, sizeof a) != 0)
    finish_ = s.finish_a;
  else if (std::memcmp(&b, &s.finish_b, sizeof b) != 0)
    finish_ = s.finish_b;
  else
    finish_ = nullptr;
  return finish_ != nullptr;
}

// Keeps only a pointer to the plan, which must live until Finish returns. The arrays are refilled
// but the record is not, so the hook slots and other fields carry over from one orbit to the next.
void Lane::Start(const OrbitPlan &plan) {
  plan_ = &plan;
  next_ = 0;
  const std::size_t capacity = std::max<std::size_t>(1, plan.points.size());
  OrbitState &s = record_.state;
  double **slots[4] = {&s.hist_a, &s.hist_b, &s.hist_c, &s.hist_d};
  for (int h = 0; h < 4; ++h) {
    // For 100 points this makes 116 doubles, 8 of them canaries at each end. It may reallocate, so
    // the record's pointer is set afterwards.
    histories_[h].assign(capacity + 2 * kHistoryGuard, FillDouble(fill_));
    shadow_[h].assign(capacity, FillDouble(fill_));
    *slots[h] = History(h);
  }
  s.seed_x = plan.seed_x;
  s.seed_y = plan.seed_y;
  s.epsilon = kEpsilon;
  s.est_scale = kEstScale;
  SetOrbit(plan.name);
  // Copied after the host's own inputs are in place, so that they are not charged to begin.
  const Guarded before = record_;
  Call(method_.begin, &s, Routine::kBegin, 0);
  if (check_writes_) {
    CheckRecord(before, Routine::kBegin, -1);
    CheckHistories(Routine::kBegin, -1);
  }
}

bool Lane::StepNext() {
  if (plan_ == nullptr || next_ >= plan_->points.size())
    return false;
  OrbitState &s = record_.state;
  const auto i = static_cast<int32_t>(next_);
  s.x = plan_->points[next_].x;
  s.y = plan_->points[next_].y;
  s.iteration = i;
  if (!check_writes_) {
    Call(method_.step, &s, Routine::kStep, i);
    ++next_;
    return true;
  }
  const Guarded before = record_;
  Call(method_.step, &s, Routine::kStep, i);
  CheckRecord(before, Routine::kStep, i);
  CheckHistories(Routine::kStep, i);
  // Only the step's own entry is taken over, after the check, so that a later change to it shows
  // up as a difference.
  for (int h = 0; h < 4; ++h)
    shadow_[h][next_] = History(h)[next_];
  ++next_;
  return true;
}

void Lane::Finish() {
  OrbitState &s = record_.state;
  const auto n = static_cast<int32_t>(plan_ ? plan_->points.size() : 0);
  // The finish sees the number of steps: after steps 0, 1 and 2 it is 3.
  s.iteration = n;
  // A long orbit's steps had only their neighbours' entries compared: what
  // they wrote further off is theirs, not the finish's.
  if (check_writes_ && shadow_[0].size() > kFullHistoryCheck) {
    CheckHistories(Routine::kStep, kAnyStep);
    // Brings the shadow up to date, so that the comparison after the finish shows only the
    // finish's own writes.
    for (int h = 0; h < 4; ++h)
      std::memcpy(shadow_[h].data(), History(h), shadow_[h].size() * sizeof(double));
  }
  const Guarded before = record_;
  if (finish_ != nullptr)
    Call(finish_, &s, Routine::kFinish, n);
  if (check_writes_) {
    CheckRecord(before, Routine::kFinish, -1);
    CheckHistories(Routine::kFinish, -1);
  }
}

void Lane::Run(const OrbitPlan &plan) {
  Start(plan);
  while (StepNext()) {
  }
  Finish();
}

// "step (iteration 4)": which call, for the reports.
std::string Lane::When(Routine routine, int32_t step) const {
  if (step == kAnyStep)
    return "a step";
  std::string when = RoutineName(routine);
  if (step >= 0)
    when += " (iteration " + std::to_string(step) + ")";
  return when;
}

// Goes from cheap to costly: the whole record, then the canaries and forbidden ranges, and only
// then the field by field text. Most of a routine's legal writes end at the second stage.
void Lane::CheckRecord(const Guarded &before, Routine routine, int32_t step) {
  if (std::memcmp(&before, &record_, sizeof record_) == 0)
    return;
  bool forbidden = std::memcmp(before.head, record_.head, kGuardBytes) != 0 ||
                   std::memcmp(before.tail, record_.tail, kGuardBytes) != 0;
  const auto *was = reinterpret_cast<const unsigned char *>(&before.state);
  for (const Range &r : ForbiddenRanges())
    forbidden = forbidden || std::memcmp(was + r.offset, bytes() + r.offset, r.size) != 0;
  if (!forbidden)
    return;
  const std::string when = When(routine, step);
  std::string names;
  // The names without byte numbers serve as the place, so changes to different bytes of the same
  // field count as one violation.
  const std::string fields = ForbiddenWrites(reinterpret_cast<const unsigned char *>(&before.state),
                                             bytes(), &names);
  if (!fields.empty())
    Note(routine, names, when + " wrote " + fields);
  if (std::memcmp(before.head, record_.head, kGuardBytes) != 0)
    Note(routine, "before the record", when + " wrote bytes before the record");
  if (std::memcmp(before.tail, record_.tail, kGuardBytes) != 0)
    Note(routine, "behind the record",
         when + " wrote bytes behind the record, whose " + std::to_string(sizeof(OrbitState)) +
             " bytes end at byte " + std::to_string(sizeof(OrbitState) - 1));
}

// A negative own_entry means no entry is exempt, and all of them are compared with the shadow.
void Lane::CheckHistories(Routine routine, int32_t own_entry) {
  unsigned char guard[kHistoryGuard * sizeof(double)];
  std::memset(guard, fill_, sizeof guard);
  const std::size_t capacity = shadow_[0].size();
  for (int h = 0; h < 4; ++h) {
    const double *guard_before = histories_[h].data();
    const double *guard_behind = guard_before + kHistoryGuard + capacity;
    if (std::memcmp(guard_before, guard, sizeof guard) != 0)
      Note(routine, std::string("before ") + kHistoryNames[h],
           When(routine, own_entry) + " wrote before the first entry of " + kHistoryNames[h]);
    if (std::memcmp(guard_behind, guard, sizeof guard) != 0)
      Note(routine, std::string("behind ") + kHistoryNames[h],
           When(routine, own_entry) + " wrote behind the last entry of " + kHistoryNames[h] +
               " (it holds " + std::to_string(capacity) + ", one per step)");
    const double *entries = History(h);
    // Entries [from, to) must hold what their steps left (or the fill).
    auto compare = [&](std::size_t from, std::size_t to) {
      // Empty ranges occur at the ends of the array, such as before entry 0. The search for the
      // exact entry runs only after a mismatch, so it stops before `to`.
      if (from >= to ||
          std::memcmp(entries + from, shadow_[h].data() + from, (to - from) * sizeof(double)) == 0)
        return;
      std::size_t j = from;
      while (j < to && SameBits(entries[j], shadow_[h][j]))
        ++j;
      Note(routine, std::string("entries of ") + kHistoryNames[h],
           When(routine, own_entry) + " wrote entry " + std::to_string(j) + " of " +
               kHistoryNames[h] +
               (own_entry >= 0 || own_entry == kAnyStep
                    ? " (a step writes only the entry of its own iteration)"
                               : " (only steps write history entries)"));
    };
    if (own_entry < 0) {
      compare(0, capacity);
      continue;
    }
    const auto own = static_cast<std::size_t>(own_entry);
    // Comparing everything after every step costs the square of the orbit's length, hence the
    // limit.
    if (capacity <= kFullHistoryCheck) {
      compare(0, own);
      compare(own + 1, capacity);
    } else {
      // Step 5 of a long orbit has entries 4 and 6 compared; step 0 has only entry 1, and the last
      // step only the one before it.
      compare(own > 0 ? own - 1 : 0, own);
      compare(own + 1, std::min(own + 2, capacity));
    }
  }
}

} // namespace orbitshade::check

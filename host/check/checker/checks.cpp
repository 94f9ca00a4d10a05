// SPDX-License-Identifier: MIT
#include "checks.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "call_trace.h"
#include "guarded_orbit.h"
#include "plugin_library.h"
#include "record_map.h"
#include "x87_watch.h"

namespace orbitshade::check {

namespace fs = std::filesystem;

namespace {

// Runs one method's routines on chosen orbits and turns what happened into a verdict of pass,
// fail, warn or skip. CheckTable only loads the library and CheckBind calls bind on a bare record;
// the other checks drive a Lane, with Bind first and then Run, or Start, StepNext and Finish where
// calls are interleaved or timed. Many load a private instance through Fresh, so that values kept
// inside the library by earlier work do not reach them. Records start out filled with a known
// byte, which is how an unwritten field is told from a written one.
constexpr unsigned char kFill = 0xA5;
// The complement of kFill: the two differ in every bit, so a stored byte can match at most one of
// them and a write hidden by one fill shows under the other.
constexpr unsigned char kOtherFill = 0x5A;

PluginLibrary Fresh(const CheckSettings &settings) {
  return PluginLibrary::Open(settings.plugin, PluginLibrary::Instance::kPrivate);
}

Verdict Pass(std::string detail) { return {"pass", std::move(detail)}; }
Verdict Fail(std::string detail) { return {"fail", std::move(detail)}; }

const char *const kSkipNoHook = "bind fills no hook slot, so no orbit can finish (see bind)";

// The orbits of an ordinary render: two that escape (after 33 and 40
// iterations), two inside the set.
std::vector<OrbitPlan> OrdinaryOrbits() {
  // The order counts: CheckResources and CheckX87 run only indexes 0 and 1, CheckIndependence
  // compares those two, and CheckHostile takes index 0 as its control.
  return {MandelbrotOrbit(-0.75, 0.1, 500), MandelbrotOrbit(0.28, 0.01, 500),
          MandelbrotOrbit(-0.12, 0.75, 500), MandelbrotOrbit(-1.4, 0.0, 300)};
}

// Shows at most `most` parts and counts the rest: five parts a to e with glue ", " and most 3 give
// "a, b, c, and 2 more".
std::string Join(const std::vector<std::string> &parts, const char *glue, std::size_t most) {
  std::string out;
  for (std::size_t i = 0; i < parts.size() && i < most; ++i)
    out += (i ? glue : "") + parts[i];
  if (parts.size() > most)
    out += glue + std::string("and ") + std::to_string(parts.size() - most) + " more";
  return out;
}

std::string Hex(const void *p) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(p));
  return text;
}

// A field's value as the reports show it.
std::string FieldValue(const RecordField &f, const unsigned char *record) {
  char text[48];
  if (f.size == sizeof(double) && f.role != FieldRole::kHook && std::strncmp(f.name, "hist", 4) != 0) {
    double v;
    std::memcpy(&v, record + f.offset, sizeof v);
    // Seventeen significant digits tell any two different finite doubles apart, so a difference in
    // the last bit is visible in the report.
    std::snprintf(text, sizeof text, "%.17g", v);
  } else if (f.size == sizeof(int32_t)) {
    int32_t v;
    std::memcpy(&v, record + f.offset, sizeof v);
    std::snprintf(text, sizeof text, "%" PRId32, v);
  } else {
    std::snprintf(text, sizeof text, "(%zu bytes)", f.size);
  }
  return text;
}

// Picks the unit by size and keeps three significant digits: 1500 ns becomes "1.5 us".
std::string Duration(double ns) {
  char text[32];
  if (ns < 1e3)
    std::snprintf(text, sizeof text, "%.3g ns", ns);
  else if (ns < 1e6)
    std::snprintf(text, sizeof text, "%.3g us", ns / 1e3);
  else
    std::snprintf(text, sizeof text, "%.3g ms", ns / 1e6);
  return text;
}

} // namespace

Verdict CheckTable(const CheckSettings &settings, int &total) {
  try {
    const PluginLibrary library = PluginLibrary::Open(settings.plugin);
    // Set only once the library has opened. After a PluginError the caller's value stands, and
    // main, which starts at 0, then prints no total line.
    total = library.total();
    std::vector<std::string> odd;
    for (int row = 0; row < library.total(); ++row) {
      const MethodEntry &m = library.method(row);
      // Bytes from 0x80 up, as in UTF-8 text, are negative where char is signed; the cast below
      // keeps them from counting as control characters. One hit per text is enough, hence the
      // break.
      for (const auto &[word, text] : {std::pair{"title", m.title}, std::pair{"note", m.note}})
        for (const char *c = text; *c != '\0'; ++c)
          if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) {
            odd.push_back("row " + std::to_string(row) + " " + word);
            break;
          }
    }
    if (!odd.empty())
      return {"warn", "control characters in display text: " + Join(odd, ", ", 4)};
    return Pass("Total " + std::to_string(total) +
                "; every row's routines are code of the library, its texts terminated within " +
                std::to_string(PluginLibrary::kMaxTextBytes) + " bytes");
  } catch (const PluginError &e) {
    // The loader's message starts with the path, which the report shows already.
    std::string text = e.what();
    const std::string prefix = settings.plugin.string() + ": ";
    if (text.rfind(prefix, 0) == 0)
      text.erase(0, prefix.size());
    return Fail(text);
  }
}

Verdict CheckBind(const CheckSettings &, const PluginLibrary &library, int method) {
  // Guard bytes on both sides of the record catch a bind that writes just outside it; they are
  // compared with the copy taken before the call.
  struct alignas(16) Guarded {
    unsigned char head[Lane::kGuardBytes];
    OrbitState state;
    unsigned char tail[Lane::kGuardBytes];
  };
  const MethodEntry &entry = library.method(method);
  std::string slot_seen;
  OrbitRoutine value_seen = nullptr;
  // Two passes with opposite fills serve two ends: a stored byte equal to one fill shows under the
  // other, and a hook chosen from the record's old contents comes out differently.
  for (const unsigned char fill : {kFill, kOtherFill}) {
    Guarded g, before;
    std::memset(&g, fill, sizeof g);
    before = g;
    SetOrbit("a record before any orbit");
    Call(entry.bind, &g.state, Routine::kBind, 0);
    const auto *was = reinterpret_cast<const unsigned char *>(&before.state);
    const auto *now = reinterpret_cast<const unsigned char *>(&g.state);
    std::vector<std::string> slots, others;
    for (const RecordField &f : kRecordFields) {
      // Fields are compared as bytes with the copy from before the call, so no value has to be
      // interpreted, and each changed field is sorted into hook slots or others.
      if (std::memcmp(was + f.offset, now + f.offset, f.size) == 0)
        continue;
      (f.role == FieldRole::kHook ? slots : others).push_back(f.name);
    }
    if (std::memcmp(before.head, g.head, sizeof g.head) != 0)
      others.push_back("bytes before the record");
    if (std::memcmp(before.tail, g.tail, sizeof g.tail) != 0)
      others.push_back("bytes behind the record");
    if (!others.empty())
      return Fail("bind wrote " + Join(others, ", ", 6) +
                  "; it may write one hook word and no other byte");
    if (slots.empty())
      return Fail("bind filled neither hook slot (finish_a, finish_b)");
    if (slots.size() > 1)
      return Fail("bind filled both hook slots, finish_a and finish_b; it must fill exactly one");
    const OrbitRoutine value = slots[0] == "finish_a" ? g.state.finish_a : g.state.finish_b;
    if (!library.OwnsCode(reinterpret_cast<const void *>(value)))
      return Fail("bind stored " + Hex(reinterpret_cast<const void *>(value)) + " in " + slots[0] +
                  ", which is not code of the library");
    // The first pass has nothing to compare with, so slot_seen is still empty. A bind that fills
    // finish_a over one fill and finish_b over the other passes the tests above twice and fails
    // here.
    if (!slot_seen.empty() && (slot_seen != slots[0] || value != value_seen))
      return Fail("bind's hook depends on what the record held before: " + slot_seen + " " +
                  Hex(reinterpret_cast<const void *>(value_seen)) + ", then " + slots[0] + " " +
                  Hex(reinterpret_cast<const void *>(value)));
    slot_seen = slots[0];
    value_seen = value;
  }
  return Pass("fills " + slot_seen + " with a routine of the library, and nothing else");
}

Verdict CheckFields(const CheckSettings &, const PluginLibrary &library, int method) {
  // The last argument is true in the checks that read violations() and false in the rest.
  Lane lane(library, method, kFill, true);
  if (!lane.Bind())
    return {"skip", kSkipNoHook};
  const std::vector<OrbitPlan> orbits = OrdinaryOrbits();
  // One lane serves all the orbits, so a stray write that depends on what an earlier orbit left
  // can show too. The first orbit with a violation ends the check.
  for (const OrbitPlan &plan : orbits) {
    lane.Run(plan);
    if (!lane.violations().empty()) {
      std::vector<std::string> texts;
      for (const Violation &v : lane.violations())
        texts.push_back(v.text);
      return Fail(Join(texts, "; ", 3) + ", on " + plan.name);
    }
  }
  return Pass("begin, step and finish wrote only result, scratch and written-only fields, each "
              "step only its own history entries (" +
              std::to_string(orbits.size()) + " orbits on one record)");
}

namespace {

// Bit patterns no routine computes by chance: NaNs with payloads of their own.
double Canary(std::uint64_t payload) {
  // All exponent bits are set and the fraction is not zero, so the value is a NaN whatever small
  // payload is added: 0x5eee gives 0x7ff4000000005eee.
  const std::uint64_t bits = 0x7ff4000000000000ull | payload;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Compares representation, not value: a NaN is unequal to itself under ==, so a canary could never
// be recognised that way.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

Verdict CheckOutputs(const CheckSettings &, const PluginLibrary &library, int method) {
  Lane lane(library, method, kFill, false);
  if (!lane.Bind())
    return {"skip", kSkipNoHook};
  const std::vector<OrbitPlan> orbits = OrdinaryOrbits();
  // Raised before each orbit, so the four orbits use 0x5eee to 0x5ef1 and a canary found
  // afterwards belongs to the orbit just run.
  std::uint64_t payload = 0x5eed;
  for (const OrbitPlan &plan : orbits) {
    // A host reuses its record: an output no routine of this orbit writes
    // still holds the orbit before's, and the pixel takes that value.
    const double canary = Canary(++payload);
    OrbitState &s = lane.state();
    s.out_x = s.out_y = s.total = canary;
    lane.Run(plan);
    std::vector<std::string> unset;
    for (const auto &[name, value] : {std::pair{"out_x", s.out_x}, std::pair{"out_y", s.out_y},
                                      std::pair{"total", s.total}})
      if (SameBits(value, canary))
        unset.push_back(name);
    if (!unset.empty())
      return Fail("no routine set " + Join(unset, " or ", 3) + " on " + plan.name +
                  ": the canary put there before begin was still there after the finish; the "
                  "host reads out_x, out_y and total after every orbit, so set each of them in "
                  "the finish");
  }
  return Pass("out_x, out_y and total set on every orbit (" + std::to_string(orbits.size()) +
              " orbits, canaries put in all three before begin)");
}

namespace {

// What a host reads after an orbit: out_x, out_y and total, and every other
// field the routines may write that the orbit wrote on a fresh record.
std::vector<const RecordField *> OutputFields(const Lane &reference) {
  std::vector<const RecordField *> fields;
  for (const RecordField &f : kRecordFields) {
    if (!RoutineMayWrite(f.role))
      continue;
    const bool always = std::strcmp(f.name, "out_x") == 0 || std::strcmp(f.name, "out_y") == 0 ||
                        std::strcmp(f.name, "total") == 0;
    // A field counts as written when at least one of its bytes no longer holds the fill. Fields
    // the reference left alone are kept out of the comparison, because on a reused record they may
    // hold an earlier orbit's values and would look like a difference.
    bool written = false;
    for (std::size_t i = 0; i < f.size && !written; ++i)
      written = reference.bytes()[f.offset + i] != reference.fill();
    if (always || written)
      fields.push_back(&f);
  }
  return fields;
}

// "ends with total 0.25, where a fresh instance ends with total 0.5".
std::optional<std::string> Differences(const Lane &reference, const Lane &other,
                                       const std::vector<const RecordField *> &fields) {
  // The comparison is bit for bit, so 0.0 and -0.0 differ, as do NaNs with different payloads. The
  // reference must come first, since its values are the ones reported as those of a fresh
  // instance; nullopt means that all the given fields agree.
  std::vector<std::string> got, fresh;
  for (const RecordField *f : fields)
    if (std::memcmp(reference.bytes() + f->offset, other.bytes() + f->offset, f->size) != 0) {
      got.push_back(std::string(f->name) + " " + FieldValue(*f, other.bytes()));
      fresh.push_back(std::string(f->name) + " " + FieldValue(*f, reference.bytes()));
    }
  if (got.empty())
    return std::nullopt;
  return "ends with " + Join(got, ", ", 3) + ", where a fresh instance ends with " + Join(fresh, ", ", 3);
}

} // namespace

namespace {

// Why an orbit after others ends otherwise than on a fresh instance: the
// same orbit is run on fresh instances whose record holds, before begin,
// part of what the earlier orbits left in it.
std::string WhatIsKept(const CheckSettings &settings, int method, const OrbitPlan &plan,
                       const Lane &reference, const OrbitState &left) {
  // Tests one suspicion: the given fields are copied from the old record into a fresh one on a
  // newly loaded instance, and the orbit is run. If the outputs then differ from the reference,
  // those fields alone are enough to disturb it. It does not ask for the same wrong values as
  // before.
  auto reproduces = [&](const std::vector<const RecordField *> &fields) {
    const PluginLibrary fresh = Fresh(settings);
    Lane probe(fresh, method, kFill, false);
    auto *record = reinterpret_cast<unsigned char *>(&probe.state());
    const auto *from = reinterpret_cast<const unsigned char *>(&left);
    for (const RecordField *f : fields)
      std::memcpy(record + f->offset, from + f->offset, f->size);
    // Bind follows the copy, so the hook it stores stands whatever was copied.
    probe.Bind();
    probe.Run(plan);
    return Differences(reference, probe, OutputFields(reference)).has_value();
  };
  // Returns null for a name that is not in kRecordFields, and reproduces follows the pointer
  // unchecked, so the names asked for below must exist there.
  auto field = [](const char *name) {
    for (const RecordField &f : kRecordFields)
      if (std::strcmp(f.name, name) == 0)
        return &f;
    return static_cast<const RecordField *>(nullptr);
  };
  // Suspects are tried from the narrowest to the widest: first what the host sets, then what the
  // routines write. Values inside the library are blamed only when no part of the record brings
  // the difference back.
  if (reproduces({field("x"), field("y")}))
    return "begin reads x and y before the host sets them: at begin they still hold the last "
           "point of the orbit before (the host places a point only for each step)";
  if (reproduces({field("iteration")}))
    return "begin reads iteration before the host sets it: at begin it still holds the count "
           "of the orbit before";
  std::vector<const RecordField *> written;
  for (const RecordField &f : kRecordFields)
    if (RoutineMayWrite(f.role))
      written.push_back(&f);
  if (reproduces(written)) {
    // The whole set is known to matter here, so the fields are tried singly to name one. If it
    // takes two of them together, no single field reproduces it and the general message below is
    // used.
    for (const RecordField *f : written)
      if (reproduces({f}))
        return std::string("a routine reads ") + f->name +
               " before writing it in this orbit: it still holds what the orbit before left "
               "(begin must set it)";
    return "the routines read result or scratch fields that the orbit before left, before "
           "writing them (begin must set them)";
  }
  return "the routines keep something from orbit to orbit in the library's own values (begin "
         "must reset every value the steps and the finish read)";
}

} // namespace

Verdict CheckIndependence(const CheckSettings &settings, const PluginLibrary &, int method) {
  const std::vector<OrbitPlan> orbits = OrdinaryOrbits();
  const OrbitPlan &a = orbits[0], &b = orbits[1];

  // Each orbit alone on an instance fresh from load.
  const PluginLibrary first = Fresh(settings), second = Fresh(settings);
  // Each reference has a library instance of its own, so neither orbit can see anything the other
  // left in the library's values.
  Lane ref_a(first, method, kFill, false), ref_b(second, method, kFill, false);
  if (!ref_a.Bind() || !ref_b.Bind())
    return {"skip", kSkipNoHook};
  ref_a.Run(a);
  ref_b.Run(b);

  // The same orbit after others on one instance and one record, as a lane
  // of a host meets it.
  const PluginLibrary reused = Fresh(settings);
  Lane later(reused, method, kFill, false);
  // The result needs no test: both reference lanes have already bound this method.
  later.Bind();
  // Orbit a is left out, so that its run below comes after three different orbits, b among them.
  for (const std::size_t i : {2, 1, 3})
    later.Run(orbits[i]);
  // Copied before a runs, because that run overwrites the record and WhatIsKept needs the contents
  // begin found.
  const OrbitState left_before = later.state();
  later.Run(a);
  if (auto d = Differences(ref_a, later, OutputFields(ref_a)))
    return Fail("after 3 other orbits on one instance, " + a.name + " " + *d + ": " +
                WhatIsKept(settings, method, a, ref_a, left_before));

  // Two instances side by side, call for call, as a host's lanes run them.
  const PluginLibrary left = Fresh(settings), right = Fresh(settings);
  Lane l(left, method, kFill, false), r(right, method, kFill, false);
  l.Bind();
  r.Bind();
  l.Start(a);
  r.Start(b);
  bool l_on = true, r_on = true;
  while (l_on || r_on) {
    // The assignment inside the condition drops the flag when StepNext returns false, so Finish
    // runs once, right after the last step, while the other lane goes on. Orbit a escapes after 33
    // iterations and b after 40, so b still steps after a's finish.
    if (l_on && !(l_on = l.StepNext()))
      l.Finish();
    if (r_on && !(r_on = r.StepNext()))
      r.Finish();
  }
  if (auto d = Differences(ref_a, l, OutputFields(ref_a)))
    return Fail("beside another instance, " + a.name + " " + *d);
  if (auto d = Differences(ref_b, r, OutputFields(ref_b)))
    return Fail("beside another instance, " + b.name + " " + *d);
  return Pass("bit for bit the same outputs fresh from load, after other orbits and beside "
              "another instance");
}

Verdict CheckResources(const CheckSettings &settings, const PluginLibrary &, int method) {
  if (!TraceAvailable())
    return {"skip", TraceUnavailableReason()};
  const PluginLibrary library = Fresh(settings);
  TraceLibrary(library);
  Lane lane(library, method, kFill, false);
  const std::vector<OrbitPlan> orbits = OrdinaryOrbits();
  // The trace is shared by all methods run in this process, so the calls of the method before must
  // go first. Loading the library and building the lane come before tracing starts and are not
  // counted.
  ClearTrace();
  SetTracing(true);
  // Bind runs inside the traced stretch, as its calls are judged like those of the other routines.
  const bool bound = lane.Bind();
  if (bound)
    for (std::size_t i = 0; i < 2; ++i)
      lane.Run(orbits[i]);
  SetTracing(false);
  // "begin called malloc (64 bytes), free; step called fopen ("/dev/null")"
  std::vector<std::string> by_routine;
  for (const Routine routine : {Routine::kBind, Routine::kBegin, Routine::kStep, Routine::kFinish}) {
    std::vector<std::string> calls;
    std::set<std::string> seen;
    for (int i = 0; i < TracedCount(); ++i) {
      const TracedCall &c = TracedAt(i);
      // The routine is tested first, so `seen` holds only functions this routine called. Each is
      // named once with the argument of its first call: two malloc calls from step, of 64 and 128,
      // show up as one malloc with 64.
      if (c.routine != routine || !seen.insert(c.function).second)
        continue;
      calls.push_back(std::string(c.function) +
                      (c.argument[0] != '\0' ? std::string(" (") + c.argument + ")" : ""));
    }
    if (!calls.empty())
      by_routine.push_back(std::string(RoutineName(routine)) + " called " + Join(calls, ", ", 4));
  }
  // Comes before the skip, so that a bind that allocates but fills no hook slot still fails.
  if (!by_routine.empty())
    return Fail(Join(by_routine, "; ", 4) + ": the routines may not allocate, open files or start threads");
  if (!bound)
    return {"skip", kSkipNoHook};
  return Pass("no allocation, file or thread call from bind, begin, step or finish");
}

namespace {

double NaN() { return std::numeric_limits<double>::quiet_NaN(); }
double Inf() { return std::numeric_limits<double>::infinity(); }

// Cycles through the pattern until there are n points: with three points and n = 64 the last one
// is the first of the pattern again. The pattern must not be empty, as its size is the divisor.
OrbitPlan Repeating(const std::string &name, std::initializer_list<Point> pattern, std::size_t n) {
  OrbitPlan plan;
  plan.name = name;
  const std::vector<Point> points(pattern);
  for (std::size_t i = 0; i < n; ++i)
    plan.points.push_back(points[i % points.size()]);
  return plan;
}

std::vector<OrbitPlan> HostileOrbits(int long_orbit) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  // The smallest normal double divided by 2^10 is subnormal but far above denorm_min, so the
  // orbits meet both ends of that range.
  const double small = std::numeric_limits<double>::min() / 1024.0;
  std::vector<OrbitPlan> plans = {
      Repeating("an orbit of NaN points", {{NaN(), NaN()}, {NaN(), 0.5}, {0.5, NaN()}}, 64),
      Repeating("an orbit of +inf points", {{Inf(), Inf()}, {Inf(), 0.5}, {0.5, Inf()}}, 64),
      Repeating("an orbit of -inf points", {{-Inf(), -Inf()}, {-Inf(), 0.5}, {0.5, -Inf()}}, 64),
      Repeating("an orbit of subnormal points",
                {{tiny, tiny}, {-tiny, small}, {small, -small}, {-small, tiny}}, 64),
      Repeating("an orbit of +-1e300 points", {{1e300, -1e300}, {-1e300, 1e300}, {1e300, 1e300}}, 64),
      Repeating("an orbit of -0.0 points", {{-0.0, -0.0}, {-0.0, 0.0}, {0.0, -0.0}}, 64),
      Repeating("an orbit mixing every special value with ordinary ones",
                {{0.5, -0.25}, {NaN(), Inf()}, {-Inf(), tiny}, {1e300, -0.0}, {-1e300, NaN()},
                 {-0.0, 1e300}, {small, -1.5}, {Inf(), -Inf()}, {0.0, 0.0}},
                257),
      MandelbrotOrbit(-0.5, 0.1, 1),
  };
  // Renames the last plan of the list above, so the one-iteration orbit must stay last there and
  // this line must come before the two long orbits are added.
  plans.back().name = "an orbit of one iteration";
  // Neither long orbit escapes: with c = 0 the point stays at 0, and with c = -1.9 it wanders on
  // the real axis within bounds. Both therefore run to the iteration limit.
  OrbitPlan rest = MandelbrotOrbit(0.0, 0.0, long_orbit);
  rest.name = "a " + std::to_string(long_orbit) + "-iteration orbit resting at 0";
  OrbitPlan chaos = MandelbrotOrbit(-1.9, 0.0, long_orbit);
  chaos.name = "a " + std::to_string(long_orbit) + "-iteration chaotic orbit (c = -1.9)";
  plans.push_back(std::move(rest));
  plans.push_back(std::move(chaos));
  return plans;
}

} // namespace

Verdict CheckHostile(const CheckSettings &settings, const PluginLibrary &, int method) {
  const PluginLibrary library = Fresh(settings);
  // What the method writes out of turn on an ordinary orbit is the fields
  // check's to report; here only what hostile orbits add.
  std::set<std::string> ordinary;
  {
    Lane control(library, method, kFill, true);
    if (!control.Bind())
      return {"skip", kSkipNoHook};
    control.Run(OrdinaryOrbits()[0]);
    // The key is routine and place, so a step that writes where only begin did on the control
    // orbit still counts as new.
    for (const Violation &v : control.violations())
      ordinary.insert(std::string(RoutineName(v.routine)) + "|" + v.where);
  }
  const std::vector<OrbitPlan> plans = HostileOrbits(settings.long_orbit);
  for (const OrbitPlan &plan : plans) {
    // A lane for each plan keeps violations and record contents apart, while the library instance
    // stays the same throughout.
    Lane lane(library, method, kFill, true);
    lane.Bind();
    lane.Run(plan);
    std::vector<std::string> texts;
    for (const Violation &v : lane.violations())
      if (!ordinary.count(std::string(RoutineName(v.routine)) + "|" + v.where))
        texts.push_back(v.text);
    if (!texts.empty())
      return Fail("on " + plan.name + ", " + Join(texts, "; ", 3));
  }
  // Crashes and hangs need no test here: the fault handlers or the watchdog would have ended the
  // process, so reaching this line means that neither happened.
  return Pass("no crash, hang or stray write on NaN, infinite, subnormal, +-1e300 and -0.0 "
              "points, one iteration and " +
              std::to_string(settings.long_orbit) + " iterations (" + std::to_string(plans.size()) +
              " orbits)");
}

Verdict CheckX87(const CheckSettings &settings, const PluginLibrary &, int method) {
  if (!X87WatchAvailable())
    return Pass("not an x86 library: no x87 unit");
  const PluginLibrary library = Fresh(settings);
  // Built outside the watched function, so only bind and the two orbits are stepped.
  Lane lane(library, method, kFill, false);
  // The two escaping orbits: each instruction traps, so a few suffice.
  const std::vector<OrbitPlan> orbits = OrdinaryOrbits();
  const std::size_t stepped = 2;
  std::vector<X87Instruction> found = WatchX87(library, [&] {
    if (lane.Bind())
      for (std::size_t i = 0; i < stepped; ++i)
        lane.Run(orbits[i]);
  });
  std::vector<std::string> routines, names;
  int arithmetic = 0, moves = 0;
  for (const X87Instruction &i : found) {
    // Loads and stores calculate nothing and are only counted for the pass text; the 32-bit
    // calling convention, for one, returns a double in an x87 register. Arithmetic is what warns.
    if (!i.arithmetic) {
      ++moves;
      continue;
    }
    ++arithmetic;
    const std::string routine = RoutineName(i.routine);
    if (std::find(routines.begin(), routines.end(), routine) == routines.end())
      routines.push_back(routine);
    if (std::find(names.begin(), names.end(), i.name) == names.end())
      names.push_back(i.name);
  }
  if (arithmetic > 0)
    return {"warn", Join(routines, ", ", 4) + " ran x87 arithmetic (" + Join(names, ", ", 6) +
                        "; " + std::to_string(arithmetic) +
                        " places in the library's code): its 80-bit registers round otherwise "
                        "than SSE2, so pictures differ from the other targets' builds. Build "
                        "with -msse2 -mfpmath=sse, as the toolchain files do; a CMAKE_C_FLAGS "
                        "of your own replaces their flags unless it repeats them"};
  return Pass("no x87 arithmetic in the library's code on " + std::to_string(stepped) +
              " orbits, stepped one instruction at a time" +
              (moves > 0 ? " (" + std::to_string(moves) + " x87 loads or stores)" : ""));
}

void DumpOutputs(const CheckSettings &settings, int method,
                 const std::function<void(const std::string &)> &say) {
  // Ordinary orbits and a few hostile ones, each on a fresh record and
  // instance, so that nothing but the build decides the bits.
  std::vector<OrbitPlan> plans = OrdinaryOrbits();
  // A fixed length, not settings.long_orbit, so that orbit names and values do not depend on the
  // iteration option and two dumps can be matched.
  std::vector<OrbitPlan> hostile = HostileOrbits(1000);
  plans.insert(plans.end(), hostile.begin(), hostile.end());
  for (std::size_t o = 0; o < plans.size(); ++o) {
    const PluginLibrary library = Fresh(settings);
    Lane lane(library, method, kFill, false);
    // A method whose bind fills no hook slot yields no value lines at all.
    if (!lane.Bind())
      return;
    lane.Run(plans[o]);
    for (const RecordField &f : kRecordFields) {
      // Fields the orbit did not write are printed too, showing the fill as a5a5a5a5a5a5a5a5, so
      // each method that binds gives the same set of lines.
      if (!RoutineMayWrite(f.role) || f.size != sizeof(double))
        continue;
      std::uint64_t bits;
      std::memcpy(&bits, lane.bytes() + f.offset, sizeof bits);
      char line[64];
      // Sixteen hex digits carry the exact bits, so NaN payloads and the sign of zero survive: 1.0
      // prints as 3ff0000000000000.
      std::snprintf(line, sizeof line, " %zu %s %016" PRIx64, o, f.name, bits);
      say("value " + std::to_string(method) + line + " " + plans[o].name);
    }
  }
}

namespace {

struct Cost {
  double step_ns = 0;
  double finish_ns = 0;
};

// A median keeps a few orbits interrupted by the system from moving the figure. For an even count
// it takes the upper middle value, so 1, 2, 3, 4 give 3; no values give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Medians over repeated orbits, for at least `budget` seconds and `rounds` orbits.
Cost Measure(const PluginLibrary &library, int method, double budget, int rounds) {
  using Clock = std::chrono::steady_clock;
  // Built once and used for every library, so that the costs compared later come from the same
  // points.
  static const OrbitPlan plan = [] {
    OrbitPlan p = MandelbrotOrbit(-0.12, 0.75, 1000); // inside the set: all 1000
    p.name = "the cost orbit, " + p.name;
    return p;
  }();
  Lane lane(library, method, kFill, false);
  if (!lane.Bind())
    return {};
  std::vector<double> steps, finishes;
  const Clock::time_point start = Clock::now();
  // The rounds come first, whatever they take; after that it goes on until the budget is spent or
  // 2000 orbits are done. With 0.04 s and 5 rounds, orbits of 20 ms each still run five times.
  while (static_cast<int>(steps.size()) < rounds ||
         (std::chrono::duration<double>(Clock::now() - start).count() < budget && steps.size() < 2000)) {
    // Start lies outside both timed stretches, so the cost of begin is in neither figure.
    lane.Start(plan);
    const Clock::time_point t0 = Clock::now();
    while (lane.StepNext()) {
    }
    const Clock::time_point t1 = Clock::now();
    lane.Finish();
    const Clock::time_point t2 = Clock::now();
    // The time of the whole loop shared among the points: 5000 ns over 1000 points is 5 ns a step.
    // The lane's own work in StepNext is included, for the baseline and the tested plug-in alike.
    steps.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() /
                    static_cast<double>(plan.points.size()));
    finishes.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
  }
  return {Median(steps), Median(finishes)};
}

// The dearest step and finish of the project's own plug-ins, measured on
// this machine now; nullopt when none is at hand.
const std::optional<Cost> &Baseline(const CheckSettings &settings) {
  // Kept for the life of the process, so a range of methods pays for the baseline once. The
  // separate flag also remembers that nothing was found, which an empty baseline alone could not
  // tell from not having looked.
  static std::optional<Cost> baseline;
  static bool measured = false;
  if (measured)
    return baseline;
  measured = true;
  for (const fs::path &path : settings.baseline) {
    try {
      const PluginLibrary own = PluginLibrary::Open(path, PluginLibrary::Instance::kPrivate);
      for (int m = 0; m < own.total(); ++m) {
        const Cost c = Measure(own, m, 0.01, 3);
        if (!baseline)
          baseline = Cost{};
        // The two maxima are taken separately, so the dearest step and the dearest finish may come
        // from different methods or plug-ins.
        baseline->step_ns = std::max(baseline->step_ns, c.step_ns);
        baseline->finish_ns = std::max(baseline->finish_ns, c.finish_ns);
      }
    } catch (const PluginError &) {
      // Not there on this target: compared with the others.
    }
  }
  return baseline;
}

// How far above the project's own plug-ins a cost may be before it warns.
constexpr double kFarAbove = 10.0;

} // namespace

Verdict CheckCost(const CheckSettings &settings, const PluginLibrary &, int method) {
  const std::optional<Cost> &own = Baseline(settings);
  SetMethod(method);
  const PluginLibrary library = Fresh(settings);
  // Measure returns zeros when bind fails, which would read as a very cheap method, so that case
  // is settled here first.
  Lane probe(library, method, kFill, false);
  if (!probe.Bind())
    return {"skip", kSkipNoHook};
  const Cost c = Measure(library, method, 0.04, 5);
  std::string detail = Duration(c.step_ns) + " per step, " + Duration(c.finish_ns) +
                       " per finish (1000-iteration orbit)";
  if (!own)
    return Pass(detail + " (none of the project's plug-ins at hand to compare with)");
  detail += "; the project's plug-ins: up to " + Duration(own->step_ns) + " and " +
            Duration(own->finish_ns);
  std::vector<std::string> far;
  // With a dearest step of 4 ns among the project's plug-ins, a step warns only above 40 ns. Cost
  // never fails a method, as timings vary from run to run.
  if (c.step_ns > kFarAbove * own->step_ns)
    far.push_back("step");
  if (c.finish_ns > kFarAbove * own->finish_ns)
    far.push_back("finish");
  if (!far.empty())
    return {"warn", Join(far, " and ", 2) + " far above the project's plug-ins: " + detail};
  return Pass(detail);
}

} // namespace orbitshade::check

// SPDX-License-Identifier: MIT
#include "plugins.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace orbitshade::testing {

namespace fs = std::filesystem;

// Locates the built plug-ins, loads them shared or privately, and drives their routines over a
// host record. An Orbit has to be bound before it is finished, because the finish goes through the
// hook that bind stores in the record; begin and the steps come in between. Snapshots of the
// record's bytes, taken before and after a call, are compared against a list of fields that may
// change, and differences elsewhere are reported by field name.
fs::path PluginDirectory() {
  if (const char *dir = std::getenv("ORBITSHADE_PLUGIN_DIR"); dir != nullptr && *dir != '\0')
    return dir;
#if defined(_WIN32)
  char buffer[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  return fs::path(buffer).parent_path();
#else
  return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

fs::path PluginPath(const std::string &name) {
#if defined(_WIN32)
  return PluginDirectory() / (name + ".dll");
#else
  return PluginDirectory() / (name + ".so");
#endif
}

// A library is opened at the first request for its name and then stays loaded until the program
// ends. std::map does not move its elements, so a returned reference stays valid while other
// plug-ins are added.
const PluginLibrary &SharedPlugin(const PluginKind &kind) {
  static std::map<std::string, PluginLibrary> loaded;
  auto it = loaded.find(kind.name);
  if (it == loaded.end())
    it = loaded.emplace(kind.name, PluginLibrary::Open(PluginPath(kind.name))).first;
  return it->second;
}

PluginLibrary FreshPlugin(const PluginKind &kind) {
  return PluginLibrary::Open(PluginPath(kind.name), PluginLibrary::Instance::kPrivate);
}

#if defined(_WIN32)
namespace {
using MathFunction = double(__cdecl *)(double);
MathFunction RuntimeFunction(const char *name) {
  static HMODULE runtime = LoadLibraryA("msvcrt.dll");
  return reinterpret_cast<MathFunction>(reinterpret_cast<void *>(GetProcAddress(runtime, name)));
}
} // namespace
double CLog(double v) {
  static const MathFunction f = RuntimeFunction("log");
  return f(v);
}
double CAtan(double v) {
  static const MathFunction f = RuntimeFunction("atan");
  return f(v);
}
double CSin(double v) {
  static const MathFunction f = RuntimeFunction("sin");
  return f(v);
}
#else
double CLog(double v) { return std::log(v); }
double CAtan(double v) { return std::atan(v); }
double CSin(double v) { return std::sin(v); }
#endif

// The fill comes first, since it would overwrite the inputs and pointers set after it. kind and
// method are kept by reference and must outlive the orbit. Moving an orbit keeps the history
// pointers valid, because a moved vector hands over its buffer; a copy's record would still point
// at the source's arrays.
Orbit::Orbit(const PluginKind &kind, const MethodEntry &method, std::size_t history_capacity)
    : kind_(kind), method_(method) {
  std::memset(&guarded_, kPattern, sizeof guarded_);
  for (auto &h : history_)
    h.assign(history_capacity, -7.0);
  OrbitState &s = guarded_.state;
  s.hist_a = history_[0].data();
  s.hist_b = history_[1].data();
  s.hist_c = history_[2].data();
  s.hist_d = history_[3].data();
  s.seed_x = 0.0;
  s.seed_y = 0.0;
  s.epsilon = 0.5;
  s.est_scale = 1.0;
}

void Orbit::Bind() { method_.bind(&guarded_.state); }
void Orbit::Begin() { method_.begin(&guarded_.state); }

void Orbit::Step(double x, double y, int32_t iteration) {
  OrbitState &s = guarded_.state;
  s.x = x;
  s.y = y;
  s.iteration = iteration;
  method_.step(&s);
}

// Calls whatever routine the record's own hook slot holds. Bind must have run before, or the slot
// still contains the fill bytes.
void Orbit::Finish(int32_t iteration) {
  OrbitState &s = guarded_.state;
  s.iteration = iteration;
  (s.*kind_.own_slot)(&s);
}

void Orbit::Run(std::initializer_list<Point> points) { Run(std::vector<Point>(points)); }

// Three points are stepped as iterations 0, 1 and 2 and finished with 3; an empty list is begun
// and finished with 0. Binding is left to the caller.
void Orbit::Run(const std::vector<Point> &points) {
  Begin();
  int32_t i = 0;
  for (const Point &p : points)
    Step(p.x, p.y, i++);
  Finish(i);
}

std::vector<unsigned char> Orbit::Bytes() const {
  const auto *p = reinterpret_cast<const unsigned char *>(&guarded_);
  return {p, p + sizeof guarded_};
}

std::vector<FieldSpan> WritableFields(const PluginKind &kind) {
  std::vector<FieldSpan> fields;
  if (kind.own_slot == &OrbitState::finish_a) {
    // trapshade writes every field the record lets a routine write.
    for (const RecordField &f : kRecordFields)
      if (RoutineMayWrite(f.role))
        fields.push_back({f.name, f.offset, f.size});
    fields.push_back(ORBITSHADE_FIELD(finish_a));
    return fields;
  }
  fields = {
      ORBITSHADE_FIELD(mean_a), ORBITSHADE_FIELD(mean_b), ORBITSHADE_FIELD(spread_a),
      ORBITSHADE_FIELD(spread_b), ORBITSHADE_FIELD(dim_a), ORBITSHADE_FIELD(dim_b),
      ORBITSHADE_FIELD(dim_c), ORBITSHADE_FIELD(int_a), ORBITSHADE_FIELD(int_b),
      ORBITSHADE_FIELD(int_c), ORBITSHADE_FIELD(max_a), ORBITSHADE_FIELD(min_a),
      ORBITSHADE_FIELD(max_b), ORBITSHADE_FIELD(min_b), ORBITSHADE_FIELD(total),
      ORBITSHADE_FIELD(out_x), ORBITSHADE_FIELD(out_y), ORBITSHADE_FIELD(out_z),
  };
  // The list above is written by hand, so it is checked against the record map; a wrong entry
  // throws instead of quietly widening what the tests permit. The hook slot is appended afterwards
  // and is not subject to this check.
  for (const FieldSpan &f : fields)
    if (!RoutineMayWrite(FieldAt(f.offset)->role))
      throw std::logic_error(std::string("dimshade's field list names ") + f.name +
                             ", which no routine may write");
  fields.push_back(ORBITSHADE_FIELD(finish_b));
  return fields;
}

std::vector<FieldSpan> NoneFinishFields() {
  return {ORBITSHADE_FIELD(out_x), ORBITSHADE_FIELD(out_y), ORBITSHADE_FIELD(total),
          ORBITSHADE_FIELD(dim_a), ORBITSHADE_FIELD(dim_b), ORBITSHADE_FIELD(int_a),
          ORBITSHADE_FIELD(int_b)};
}

// Spans are half open: offset 16 with size 8 covers bytes 16 to 23. Bytes beyond the shorter
// snapshot are not compared.
std::string UnexpectedChanges(const std::vector<unsigned char> &before,
                              const std::vector<unsigned char> &after,
                              const std::vector<FieldSpan> &allowed) {
  std::ostringstream out;
  for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (before[i] == after[i])
      continue;
    bool covered = false;
    for (const FieldSpan &f : allowed)
      covered = covered || (i >= f.offset && i < f.offset + f.size);
    if (!covered) {
      const RecordField *field = FieldAt(i);
      out << " byte " << i << " (" << (field ? field->name : "behind the record") << ")";
    }
  }
  return out.str();
}

} // namespace orbitshade::testing

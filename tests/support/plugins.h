// SPDX-License-Identifier: MIT
// Where the built plug-ins are, what each is, and a host-side driver that
// runs orbits through their real exports the way a host does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "orbitshade/plugin_abi.h"
#include "orbitshade/plugin_list.h"
#include "plugin_library.h"
#include "record_map.h"

namespace orbitshade::testing {

using HookSlot = OrbitRoutine OrbitState::*;

struct PluginKind {
  const char *name;       // file name without extension
  int32_t total;          // rows
  HookSlot own_slot;      // the hook slot its bind writes
  HookSlot other_slot;    // the slot it must never touch
  const char *row_note;   // note of rows 1 and up
};

inline constexpr PluginKind kTrapshade{"trapshade", 9, &OrbitState::finish_a,
                                       &OrbitState::finish_b, " "};
inline constexpr PluginKind kDimshade{"dimshade", 7, &OrbitState::finish_b,
                                      &OrbitState::finish_a, ""};
inline constexpr PluginKind kDimshadeEarly{"dimshade-early", 7, &OrbitState::finish_b,
                                           &OrbitState::finish_a, ""};
inline constexpr PluginKind kAllPlugins[] = {kTrapshade, kDimshade, kDimshadeEarly};

// Every plug-in the build makes has its expectations above, in build order:
// a new plug-in target fails here until its kind is written down.
constexpr bool KindsMatchTheBuild() {
  if (std::size(kAllPlugins) != std::size(kPluginNames))
    return false;
  for (std::size_t i = 0; i < std::size(kAllPlugins); ++i)
    if (std::string_view(kAllPlugins[i].name) != kPluginNames[i])
      return false;
  return true;
}
static_assert(KindsMatchTheBuild());

// The directory of the running test executable, where the build puts the
// plug-ins; ORBITSHADE_PLUGIN_DIR overrides it.
std::filesystem::path PluginDirectory();
std::filesystem::path PluginPath(const std::string &name);

// One shared instance per plug-in for the whole test run.
const PluginLibrary &SharedPlugin(const PluginKind &kind);
// A private instance: module values fresh from load.
PluginLibrary FreshPlugin(const PluginKind &kind);

struct Point {
  double x;
  double y;
};

// Fill byte of every byte a routine has not written.
inline constexpr unsigned char kPattern = 0xA5;

// A host record with some room behind it, filled with a byte pattern so that
// any stray write shows, plus four history arrays.
class Orbit {
public:
  Orbit(const PluginKind &kind, const MethodEntry &method, std::size_t history_capacity = 64);

  OrbitState &state() { return guarded_.state; }
  const OrbitState &state() const { return guarded_.state; }
  std::vector<double> &history(int which) { return history_[which]; }

  void Bind();
  void Begin();
  void Step(double x, double y, int32_t iteration);
  void Finish(int32_t iteration);
  // begin, one step per point with iteration 0, 1, ..., and the finish with
  // the number of points.
  void Run(std::initializer_list<Point> points);
  void Run(const std::vector<Point> &points);

  // Bytes of the record and the tail behind it, for before/after checks.
  std::vector<unsigned char> Bytes() const;

private:
  struct Guarded {
    OrbitState state;
    unsigned char tail[64];
  };

  const PluginKind &kind_;
  const MethodEntry &method_;
  Guarded guarded_;
  std::vector<double> history_[4];
};

// A field of the record by name, offset and size.
struct FieldSpan {
  const char *name;
  std::size_t offset;
  std::size_t size;
};

#define ORBITSHADE_FIELD(f) ::orbitshade::testing::FieldSpan{#f, offsetof(OrbitState, f), sizeof(OrbitState::f)}

// The record fields a library may write, by library.
std::vector<FieldSpan> WritableFields(const PluginKind &kind);
// The seven fields NoneFinish clears.
std::vector<FieldSpan> NoneFinishFields();

// Names every byte that differs between two snapshots and is not covered by
// `allowed`; empty when there is none.
std::string UnexpectedChanges(const std::vector<unsigned char> &before,
                              const std::vector<unsigned char> &after,
                              const std::vector<FieldSpan> &allowed);

// The C runtime's maths as the plug-ins call it: on Windows the system
// runtime's functions, which the toolchain's own maths library would shadow.
double CLog(double v);
double CAtan(double v);
double CSin(double v);

// Bit pattern of a double, for exact comparisons that also hold for NaN.
inline uint64_t Bits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

} // namespace orbitshade::testing

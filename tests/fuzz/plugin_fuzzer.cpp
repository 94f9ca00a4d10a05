// SPDX-License-Identifier: MIT
// Drives the three plug-ins with call sequences decoded from the fuzzer's
// input, always within the host's contract, and checks after every call
// what the contract promises in return.
//
// The contract the sequences keep: every record is a full record whose
// history pointers name arrays of kCapacity entries; a step carries an
// iteration from 0 to kCapacity - 1; a trapshade finish reads at most
// kCapacity samples; the hook slot is called only after a bind filled it;
// a library runs one orbit at a time (steps and finishes go to the record
// of its latest begin). Everything else is the fuzzer's: every double of
// the record, NaN payloads, infinities, subnormals and -0.0 included, and
// the order of the calls.
//
// What is checked after every call: no byte outside the library's own
// fields changes (the host's reserved bytes, the other library's hook slot
// and the bytes behind the record included); a bind changes exactly its own
// hook word; history entries change only at the step's iteration; and the
// sanitizers see nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "plugins.h"

namespace orbitshade::testing {
namespace {

constexpr int kRecords = 3;
constexpr int32_t kCapacity = 48;

struct Guarded {
  OrbitState state;
  unsigned char tail[64];
};

struct Host {
  Guarded records[kRecords];
  double history[kRecords][4][kCapacity];
  // Per library and record: has its bind filled the library's hook slot?
  bool bound[3][kRecords] = {};
  // Per library: the record of its latest begin, or -1.
  int active[3] = {-1, -1, -1};
};

[[noreturn]] void Violation(const char *what, int library, int record, const std::string &detail) {
  std::fprintf(stderr, "contract violated by %s on record %d: %s%s\n", kAllPlugins[library].name,
               record, what, detail.c_str());
  std::abort();
}

std::vector<unsigned char> Snapshot(const Guarded &g) {
  const auto *p = reinterpret_cast<const unsigned char *>(&g);
  return {p, p + sizeof g};
}

void CheckRecord(const std::vector<unsigned char> &before, const Guarded &after,
                 const std::vector<FieldSpan> &allowed, const char *what, int library, int record) {
  const std::string changes = UnexpectedChanges(before, Snapshot(after), allowed);
  if (!changes.empty())
    Violation(what, library, record, " changed" + changes);
}

void CheckHistory(const double (&before)[4][kCapacity], const double (&after)[4][kCapacity],
                  int32_t written, const char *what, int library, int record) {
  for (int h = 0; h < 4; ++h)
    for (int32_t i = 0; i < kCapacity; ++i)
      if (i != written && std::memcmp(&before[h][i], &after[h][i], sizeof(double)) != 0)
        Violation(what, library, record, " wrote history " + std::to_string(h) + " entry " +
                                             std::to_string(i));
}

double FromBits(uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Any double, with the values at the libraries' bounds and the IEEE special
// values often enough to meet each other.
double AnyDouble(FuzzedDataProvider &in) {
  static const double kSpecial[] = {
      0.0, -0.0, 1e-20, -1e-20, 1e20, -1e20, 1e-10, 5e19, 50.0, 1.0, -1.0, 0.5, 2.0,
      std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(), FromBits(0x7ff4000000000001ull), // signalling
      FromBits(0xfff8dead0000beefull), std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(), 0x1p63, 3 * 1e-20};
  const uint8_t choice = in.ConsumeIntegral<uint8_t>();
  if (choice < 2 * std::size(kSpecial))
    return kSpecial[choice / 2];
  return FromBits(in.ConsumeIntegral<uint64_t>());
}

uint64_t SplitMix(uint64_t &state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void Run(FuzzedDataProvider &in) {
  static Host host; // large; reset below
  std::memset(&host, 0, sizeof host);
  uint64_t random = in.ConsumeIntegral<uint64_t>();
  for (int r = 0; r < kRecords; ++r) {
    // A record with random contents, its history arrays in place.
    auto *bytes = reinterpret_cast<unsigned char *>(&host.records[r]);
    for (std::size_t i = 0; i < sizeof(Guarded); i += 8) {
      const uint64_t word = SplitMix(random);
      std::memcpy(bytes + i, &word, std::min<std::size_t>(8, sizeof(Guarded) - i));
    }
    for (int h = 0; h < 4; ++h)
      for (int32_t i = 0; i < kCapacity; ++i)
        host.history[r][h][i] = FromBits(SplitMix(random));
    OrbitState &s = host.records[r].state;
    s.hist_a = host.history[r][0];
    s.hist_b = host.history[r][1];
    s.hist_c = host.history[r][2];
    s.hist_d = host.history[r][3];
  }
  for (int l = 0; l < 3; ++l)
    host.active[l] = -1;

  while (in.remaining_bytes() > 0) {
    const int library = in.ConsumeIntegralInRange<int>(0, 2);
    const PluginKind &kind = kAllPlugins[library];
    const PluginLibrary &plugin = SharedPlugin(kind);
    const int record = in.ConsumeIntegralInRange<int>(0, kRecords - 1);
    Guarded &g = host.records[record];
    OrbitState &s = g.state;
    const int row = in.ConsumeIntegralInRange<int>(0, plugin.total() - 1);
    const MethodEntry &method = plugin.method(row);
    const int op = in.ConsumeIntegralInRange<int>(0, 4);

    if (op == 4) {
      // The host changes its inputs between calls.
      s.x = AnyDouble(in);
      s.y = AnyDouble(in);
      s.seed_x = AnyDouble(in);
      s.seed_y = AnyDouble(in);
      s.epsilon = AnyDouble(in);
      s.est_scale = AnyDouble(in);
      continue;
    }

    const std::vector<unsigned char> before = Snapshot(g);
    double history[4][kCapacity];
    std::memcpy(history, host.history[record], sizeof history);
    int32_t written = -1;
    std::vector<FieldSpan> allowed = WritableFields(kind);
    const char *what = "";

    switch (op) {
    case 0: {
      what = "bind";
      method.bind(&s);
      const FieldSpan slot = kind.own_slot == &OrbitState::finish_a ? ORBITSHADE_FIELD(finish_a)
                                                                     : ORBITSHADE_FIELD(finish_b);
      allowed = {slot};
      if (s.*kind.own_slot == nullptr)
        Violation(what, library, record, " left the hook slot empty");
      host.bound[library][record] = true;
      // Both dimension builds fill finish_b: a bind of one unbinds the other.
      for (int other = 1; other < 3; ++other)
        if (other != library && library != 0)
          host.bound[other][record] = false;
      break;
    }
    case 1:
      what = "begin";
      method.begin(&s);
      host.active[library] = record;
      break;
    case 2: {
      if (host.active[library] != record)
        continue;
      what = "step";
      s.x = AnyDouble(in);
      s.y = AnyDouble(in);
      written = in.ConsumeIntegralInRange<int32_t>(0, kCapacity - 1);
      s.iteration = written;
      allowed.push_back(ORBITSHADE_FIELD(x));
      allowed.push_back(ORBITSHADE_FIELD(y));
      allowed.push_back(ORBITSHADE_FIELD(iteration));
      method.step(&s);
      break;
    }
    case 3: {
      if (host.active[library] != record || !host.bound[library][record])
        continue;
      what = "finish";
      // trapshade reads the samples 0 to iteration - 2.
      s.iteration = library == 0 ? in.ConsumeIntegralInRange<int32_t>(-3, kCapacity + 1)
                                 : in.ConsumeIntegral<int32_t>();
      allowed.push_back(ORBITSHADE_FIELD(iteration));
      (s.*kind.own_slot)(&s);
      host.active[library] = -1;
      break;
    }
    }
    CheckRecord(before, g, allowed, what, library, record);
    CheckHistory(history, host.history[record], library == 0 ? written : -1, what, library, record);
  }
}

} // namespace
} // namespace orbitshade::testing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  orbitshade::testing::Run(in);
  return 0;
}

// SPDX-License-Identifier: MIT
// Every byte of the OrbitState by field, with the role the ABI header gives
// it: what a plug-in may write and what belongs to the host. The checker,
// the tests and the fuzz target judge a routine's writes by this one table.
#pragma once

#include <cstddef>

#include "orbitshade/plugin_abi.h"

namespace orbitshade {

enum class FieldRole {
  kInput,       // the host writes it, no plug-in does
  kResult,      // left for the host
  kScratch,     // a plug-in's last working value
  kWrittenOnly, // set at orbit start, read by nobody
  kHook,        // bind writes it, the host calls it
  kReserved,    // the host's: no plug-in reads or writes it
};

struct RecordField {
  const char *name;
  std::size_t offset;
  std::size_t size;
  FieldRole role;
};

// begin, step and the finish may write these; bind writes one hook word.
constexpr bool RoutineMayWrite(FieldRole role) {
  return role == FieldRole::kResult || role == FieldRole::kScratch ||
         role == FieldRole::kWrittenOnly;
}

constexpr const char *RoleText(FieldRole role) {
  switch (role) {
  case FieldRole::kInput:
    return "an input only the host writes";
  case FieldRole::kResult:
    return "a result";
  case FieldRole::kScratch:
    return "scratch";
  case FieldRole::kWrittenOnly:
    return "written only";
  case FieldRole::kHook:
    return "a hook slot only bind fills";
  case FieldRole::kReserved:
    return "reserved for the host";
  }
  return "unknown";
}

#define ORBITSHADE_RECORD_FIELD(field, role)                                                      \
  ::orbitshade::RecordField { #field, offsetof(OrbitState, field), sizeof(OrbitState::field),     \
                              ::orbitshade::FieldRole::role }

// In offset order; every byte of the record lies in exactly one field.
inline constexpr RecordField kRecordFields[] = {
    ORBITSHADE_RECORD_FIELD(x, kInput),
    ORBITSHADE_RECORD_FIELD(y, kInput),
    ORBITSHADE_RECORD_FIELD(seed_x, kInput),
    ORBITSHADE_RECORD_FIELD(seed_y, kInput),
    ORBITSHADE_RECORD_FIELD(host_reserved_32, kReserved),
    ORBITSHADE_RECORD_FIELD(tiny_a, kWrittenOnly),
    ORBITSHADE_RECORD_FIELD(tiny_b, kWrittenOnly),
    ORBITSHADE_RECORD_FIELD(mean_c, kResult),
    ORBITSHADE_RECORD_FIELD(mean_d, kResult),
    ORBITSHADE_RECORD_FIELD(mean_a, kResult),
    ORBITSHADE_RECORD_FIELD(mean_b, kResult),
    ORBITSHADE_RECORD_FIELD(spread_a, kResult),
    ORBITSHADE_RECORD_FIELD(spread_b, kResult),
    ORBITSHADE_RECORD_FIELD(min_c, kResult),
    ORBITSHADE_RECORD_FIELD(max_c, kResult),
    ORBITSHADE_RECORD_FIELD(min_d, kResult),
    ORBITSHADE_RECORD_FIELD(max_d, kResult),
    ORBITSHADE_RECORD_FIELD(dim_a, kResult),
    ORBITSHADE_RECORD_FIELD(dim_b, kResult),
    ORBITSHADE_RECORD_FIELD(dim_c, kWrittenOnly),
    ORBITSHADE_RECORD_FIELD(xtmp, kScratch),
    ORBITSHADE_RECORD_FIELD(ytmp, kScratch),
    ORBITSHADE_RECORD_FIELD(ztmp, kScratch),
    ORBITSHADE_RECORD_FIELD(spread_c, kResult),
    ORBITSHADE_RECORD_FIELD(spread_d, kResult),
    ORBITSHADE_RECORD_FIELD(host_reserved_336, kReserved),
    ORBITSHADE_RECORD_FIELD(int_a, kWrittenOnly),
    ORBITSHADE_RECORD_FIELD(int_b, kWrittenOnly),
    ORBITSHADE_RECORD_FIELD(int_c, kWrittenOnly),
    ORBITSHADE_RECORD_FIELD(host_reserved_376, kReserved),
    ORBITSHADE_RECORD_FIELD(hist_a, kInput),
    ORBITSHADE_RECORD_FIELD(hist_b, kInput),
    ORBITSHADE_RECORD_FIELD(hist_c, kInput),
    ORBITSHADE_RECORD_FIELD(hist_d, kInput),
#if ORBITSHADE_ABI_POINTER_BITS == 32
    ORBITSHADE_RECORD_FIELD(host_reserved_416, kReserved),
#endif
    ORBITSHADE_RECORD_FIELD(max_a, kResult),
    ORBITSHADE_RECORD_FIELD(min_a, kResult),
    ORBITSHADE_RECORD_FIELD(max_b, kResult),
    ORBITSHADE_RECORD_FIELD(min_b, kResult),
    ORBITSHADE_RECORD_FIELD(host_reserved_464, kReserved),
    ORBITSHADE_RECORD_FIELD(epsilon, kInput),
    ORBITSHADE_RECORD_FIELD(host_reserved_488, kReserved),
    ORBITSHADE_RECORD_FIELD(total, kResult),
    ORBITSHADE_RECORD_FIELD(est_scale, kInput),
    ORBITSHADE_RECORD_FIELD(host_reserved_512, kReserved),
    ORBITSHADE_RECORD_FIELD(out_x, kResult),
    ORBITSHADE_RECORD_FIELD(out_y, kResult),
    ORBITSHADE_RECORD_FIELD(out_z, kScratch),
    ORBITSHADE_RECORD_FIELD(host_reserved_544, kReserved),
    ORBITSHADE_RECORD_FIELD(iteration, kInput),
    ORBITSHADE_RECORD_FIELD(host_reserved_576, kReserved),
    ORBITSHADE_RECORD_FIELD(finish_a, kHook),
    ORBITSHADE_RECORD_FIELD(finish_b, kHook),
};

#undef ORBITSHADE_RECORD_FIELD

constexpr bool CoversTheRecordOnce() {
  std::size_t next = 0;
  for (const RecordField &f : kRecordFields) {
    if (f.offset != next || f.size == 0)
      return false;
    next = f.offset + f.size;
  }
  return next == sizeof(OrbitState);
}
static_assert(CoversTheRecordOnce(), "the record map names every byte of OrbitState once");

// The field that holds byte `offset` of the record, or nullptr past its end.
constexpr const RecordField *FieldAt(std::size_t offset) {
  for (const RecordField &f : kRecordFields)
    if (offset >= f.offset && offset < f.offset + f.size)
      return &f;
  return nullptr;
}

} // namespace orbitshade

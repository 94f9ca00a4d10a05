// SPDX-License-Identifier: MIT
// Parameter-file text, read as --params reads a parameter file and as it
// reads the text a picture carries.
//
// Heap bound: reading text of N bytes holds at most 64 N + 1 MiB at once
// (each line becomes an item with its own strings); --params refuses text
// over 1 MiB, so no parameter file or picture text costs more than 65 MiB.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "reader_checks.h"

namespace {
constexpr std::size_t kHeapPerByte = 64;
constexpr std::size_t kHeapBase = 1 << 20;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  orbitshade::fuzz::HeapMeter::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace orbitshade::fuzz;
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  for (const bool picture : {false, true}) {
    HeapMeter::Reset();
    CheckParameterText(text, picture);
    CheckHeap(kHeapPerByte * size + kHeapBase, picture ? "picture text" : "parameter file");
  }
  return 0;
}

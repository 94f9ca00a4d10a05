// SPDX-License-Identifier: MIT
// Any bytes as the library file `orbitshade check` reads the exports of:
// an ELF shared object, a PE DLL, or neither.
//
// Heap bound: 16 MiB however large the file (which the reader is handed,
// not copied): at most 65535 sections, 4096 listed exports with names of
// at most 1 KiB, and 65536 PE export slots.
#include <cstddef>
#include <cstdint>
#include <string>

#include "binary_exports.h"
#include "reader_checks.h"

namespace {

using namespace orbitshade::check;
using orbitshade::fuzz::Failure;

constexpr std::size_t kHeapBound = 16u << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  orbitshade::fuzz::HeapMeter::Install();
  orbitshade::fuzz::HeapMeter::Reset();
  const ImageInfo image = ReadImage({data, size});
  const ExportsVerdict verdict = JudgeExports(image);
  orbitshade::fuzz::CheckHeap(kHeapBound, "ReadImage");
  if (image.format.empty())
    Failure("no format named", "");
  if (!image.recognised && (!image.exports.empty() || image.target != Target::kOther))
    Failure("exports of a file that is neither ELF nor PE", image.format);
  if (!image.problem.empty() && !image.exports.empty())
    Failure("exports listed beside a problem", image.problem);
  if (image.exports.size() > kMaxListedExports)
    Failure("more exports listed than the bound", std::to_string(image.exports.size()));
  // A symbol whose size the file gives must hold its part: Info one row,
  // Total a 32-bit count.
  bool sized = true;
  const std::uint64_t row = image.target == Target::kLinuxX86_64 ? 40 : 20;
  for (const ExportedSymbol &s : image.exports)
    if (s.size != 0 && ((s.name == "Info" && s.size < row) || (s.name == "Total" && s.size < 4)))
      sized = false;
  if (verdict.passed != (image.problem.empty() && image.exports.size() == 2 && image.unlisted == 0 &&
                         verdict.has_info_and_total && sized))
    Failure("a verdict that does not follow from the exports", verdict.detail);
  if (verdict.detail.empty())
    Failure("a verdict without a reason", image.format);
  return 0;
}

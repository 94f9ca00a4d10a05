// SPDX-License-Identifier: MIT
// Palette text: a .map file's lines, and the inline form a picture carries.
//
// Heap bound: a map text of N bytes holds at most 4 N + 1 MiB at once (its
// copy, one line, and at most 4096 entries).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "reader_checks.h"

namespace {

using orbitshade::ErrorKind;
using orbitshade::Palette;
using orbitshade::RenderError;
using orbitshade::fuzz::Failure;

constexpr std::size_t kHeapPerByte = 4;
constexpr std::size_t kHeapBase = 1 << 20;
constexpr std::size_t kMaxEntries = 4096;

// A palette read from anywhere prints inline and reads back as itself.
void CheckPalette(const Palette &palette, std::string_view input) {
  if (palette.size() < 2 || palette.size() > kMaxEntries)
    Failure("palette size outside 2 to 4096", std::string(input));
  for (const double t : {0.0, 0.37, 1.0}) {
    const orbitshade::Rgb c = palette.At(t);
    if (!(c.r >= 0 && c.r <= 1 && c.g >= 0 && c.g <= 1 && c.b >= 0 && c.b <= 1))
      Failure("a palette colour outside 0 to 1", std::string(input));
  }
  const std::string printed = palette.Inline();
  try {
    const Palette again = Palette::FromInline(printed);
    if (again.Inline() != printed)
      Failure("inline palette reads back as another", std::string(input) + "\n" + printed);
  } catch (const RenderError &e) {
    Failure("inline palette does not read back", printed + "\n" + e.what());
  }
}

template <typename Read> void CheckReader(Read read, std::string_view input) {
  try {
    CheckPalette(read(), input);
  } catch (const RenderError &e) {
    if (e.kind() != ErrorKind::kBadInputFile)
      Failure("palette refused with the wrong kind", std::string(input) + "\n" + e.what());
  }
}

// What an inline palette must spell exactly: RRGGBB entries, in any case,
// with at most one comma after the last.
std::string Canonical(std::string text) {
  if (!text.empty() && text.back() == ',')
    text.pop_back();
  for (char &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "inline:" + text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  orbitshade::fuzz::HeapMeter::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using orbitshade::fuzz::HeapMeter;
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  HeapMeter::Reset();
  CheckReader([&] { return Palette::FromMapText(text, "fuzz.map"); }, text);
  orbitshade::fuzz::CheckHeap(kHeapPerByte * size + kHeapBase, "map palette");

  const std::string option = "inline:" + std::string(text);
  CheckReader(
      [&] {
        const Palette palette = Palette::FromInline(option);
        if (palette.Inline() != Canonical(std::string(text)))
          Failure("inline palette reads other entries than it spells",
                  option + "\n" + palette.Inline());
        return palette;
      },
      text);
  return 0;
}

// SPDX-License-Identifier: MIT
// Whole PNG files given to --params: the chunk reader (lengths, CRCs,
// compressed text, truncation) and then the parameter text found inside,
// which must obey what a picture may set.
//
// Heap bound: reading the text of a PNG file of any size holds at most
// 48 MiB at once: libpng's 32 MiB budget, the text found and the next one
// being decoded, at most 8 MiB each.
// The text then costs what the parameter target's bound says.
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "output/png_io.h"
#include "output/savers.h"
#include "reader_checks.h"

namespace {

using namespace orbitshade;
using fuzz::Failure;

constexpr std::size_t kHeapBound = std::size_t{48} << 20;

// In memory where the system has it: a file written per input on a disk
// would make the kernel the target's main cost.
std::string ScratchFile() {
  std::error_code error;
  const std::filesystem::path dir = std::filesystem::is_directory("/dev/shm", error)
                                        ? std::filesystem::path("/dev/shm")
                                        : std::filesystem::temp_directory_path();
  return (dir / ("orbitshade-png-fuzz-" + std::to_string(::getpid()) + ".png")).string();
}

// What --params makes of the file: a description, or the error's kind.
struct Outcome {
  std::optional<RenderParameters> read;
  ErrorKind kind = ErrorKind::kInternal;
};

Outcome ReadAsParams(const std::string &path) {
  Outcome outcome;
  RenderParameters p;
  try {
    ApplyParameterFile(p, path, PictureReaders(), nullptr);
    outcome.read = p;
  } catch (const RenderError &e) {
    outcome.kind = e.kind();
  }
  return outcome;
}

// Most mutations inside a chunk break its CRC, and the reader then stops
// before the chunk is read: three mutants in four get their CRCs made
// right again, so the chunk readers see them.
void FixCrcs(std::uint8_t *data, std::size_t size) {
  std::size_t at = 8;
  while (at + 12 <= size) {
    const std::size_t length = std::size_t{data[at]} << 24 | std::size_t{data[at + 1]} << 16 |
                               std::size_t{data[at + 2]} << 8 | data[at + 3];
    if (length > size - at - 12)
      return;
    const uLong crc = crc32(0, data + at + 4, static_cast<uInt>(length + 4));
    std::uint8_t *out = data + at + 8 + length;
    for (int i = 0; i < 4; ++i)
      out[i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at += length + 12;
  }
}

} // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t *data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t *data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if (seed % 4 != 0)
    FixCrcs(data, size);
  return size;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::HeapMeter::Install();
  std::atexit([] { std::remove(ScratchFile().c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  fuzz::HeapMeter::Reset();
  const std::optional<std::string> text = ReadPngTextFromMemory(bytes, kParamsKeyword);
  fuzz::CheckHeap(kHeapBound, "PNG text reader");
  if (text)
    fuzz::CheckParameterText(*text, true);

  // The file reader shares the memory reader's code; --params on the same
  // bytes must come to the same end.
  static const std::string path = ScratchFile();
  if (std::FILE *file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  if (ReadPngText(path, kParamsKeyword) != text)
    Failure("file and memory readers disagree", "");
  const bool png = size >= 8 && bytes.substr(0, 8) == "\x89PNG\r\n\x1a\n";
  if (png) {
    const Outcome outcome = ReadAsParams(path);
    RenderParameters expected;
    bool expected_ok = text.has_value();
    if (expected_ok) {
      try {
        ApplyParameterText(expected, *text, true, nullptr);
      } catch (const RenderError &) {
        expected_ok = false;
      }
    }
    if (outcome.read.has_value() != expected_ok || (expected_ok && !fuzz::SameReading(*outcome.read, expected)))
      Failure("--params reads the picture otherwise than its text", text ? *text : "");
    if (!outcome.read && outcome.kind != ErrorKind::kBadInputFile &&
        outcome.kind != ErrorKind::kBadValue)
      Failure("--params refused a picture with the wrong kind", "");
  }
  return 0;
}

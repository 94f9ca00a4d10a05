// SPDX-License-Identifier: MIT
// Whole OpenEXR files given to --params: the header reader (attribute
// sizes, truncation, types) and then the parameter text found in it, which
// must obey what a picture may set.
//
// Heap bound: reading a header holds at most 16 MiB for any input of the
// fixed run's length: no attribute is taken at a size the file cannot hold.
// The text then costs what the parameter target's bound says.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "output/exr_file.h"
#include "output/png_io.h"
#include "reader_checks.h"

namespace {

using namespace orbitshade;
using fuzz::Failure;

constexpr std::size_t kHeapBound = std::size_t{16} << 20;

// In memory where the system has it, as for the PNG target.
std::string ScratchFile() {
  std::error_code error;
  const std::filesystem::path dir = std::filesystem::is_directory("/dev/shm", error)
                                        ? std::filesystem::path("/dev/shm")
                                        : std::filesystem::temp_directory_path();
  return (dir / ("orbitshade-exr-fuzz-" + std::to_string(::getpid()) + ".exr")).string();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::HeapMeter::Install();
  std::atexit([] { std::remove(ScratchFile().c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const std::string path = ScratchFile();
  if (std::FILE *file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  fuzz::HeapMeter::Reset();
  std::optional<std::string> text;
  bool refused = false;
  try {
    text = ReadExrText(path, kParamsKeyword, std::size_t{1} << 20);
  } catch (const RenderError &e) {
    if (e.kind() != ErrorKind::kBadInputFile)
      Failure("the OpenEXR reader refused with the wrong kind", e.what());
    refused = true;
  }
  fuzz::CheckHeap(kHeapBound, "OpenEXR header reader");
  if (text)
    fuzz::CheckParameterText(*text, true);
  if (!IsExrFile(path))
    return 0;

  // --params on the file: the text's reading, or a refusal of the right kind.
  RenderParameters read, expected;
  bool read_ok = true, expected_ok = text.has_value();
  try {
    ApplyParameterFile(read, path, PictureReaders(), nullptr);
  } catch (const RenderError &e) {
    read_ok = false;
    if (e.kind() != ErrorKind::kBadInputFile && e.kind() != ErrorKind::kBadValue)
      Failure("--params refused a picture with the wrong kind", e.what());
  }
  if (expected_ok) {
    try {
      ApplyParameterText(expected, *text, true, nullptr);
    } catch (const RenderError &) {
      expected_ok = false;
    }
  }
  if (read_ok != (expected_ok && !refused) || (read_ok && !fuzz::SameReading(read, expected)))
    Failure("--params reads the picture otherwise than its text", text ? *text : "");
  return 0;
}

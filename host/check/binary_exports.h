// SPDX-License-Identifier: MIT
// What a library file exports, read from the file itself without loading
// it: the dynamic symbols of an ELF shared object, or the export table of a
// PE DLL, and which target the file is for. Any file may arrive here: every
// offset and count is checked against the file's size before it is used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace orbitshade::check {

enum class Target { kLinuxX86_64, kLinuxI386, kWin32, kOther };

const char *TargetName(Target target);

struct ExportedSymbol {
  enum class Kind { kData, kCode, kThreadLocal, kForwarded };
  std::string name; // "ordinal N" for a PE export without a name
  Kind kind = Kind::kData;
  std::uint64_t size = 0; // from ELF symbols; 0 when unknown
};

struct ImageInfo {
  bool recognised = false;    // an ELF or PE file at all
  Target target = Target::kOther;
  std::string format;         // "ELF64 x86-64 shared object", "PE32 i386 DLL", ...
  std::string problem;        // why the exports could not be read; empty when they were
  std::vector<ExportedSymbol> exports; // the first kMaxListedExports
  std::uint64_t unlisted = 0;           // exports beyond those
};

inline constexpr std::size_t kMaxListedExports = 4096;

ImageInfo ReadImage(std::span<const unsigned char> bytes);
// Reads at most kMaxImageBytes of the file, far more than a plug-in needs.
ImageInfo ReadImageFile(const std::filesystem::path &file);
inline constexpr std::uintmax_t kMaxImageBytes = 64u << 20;

struct ExportsVerdict {
  bool passed = false;
  bool has_info_and_total = false; // both exported as data: the table can be read
  std::string detail;
};

// Exactly the data symbols Info and Total, and nothing else.
ExportsVerdict JudgeExports(const ImageInfo &image);

} // namespace orbitshade::check

// SPDX-License-Identifier: MIT
// A file that appears under its name only when complete: it is written to a
// temporary file beside the target and renamed at the end, so an interrupted
// or failed render never leaves a broken picture, nor touches an existing
// one.
#pragma once

#include <cstdio>
#include <filesystem>

namespace orbitshade {

class AtomicOutputFile {
public:
  // Throws RenderError (output error) when the directory is not writable.
  explicit AtomicOutputFile(const std::filesystem::path &target);
  ~AtomicOutputFile(); // removes the temporary file unless committed
  AtomicOutputFile(const AtomicOutputFile &) = delete;
  AtomicOutputFile &operator=(const AtomicOutputFile &) = delete;

  std::FILE *file() { return file_; }
  const std::filesystem::path &temporary_path() const { return temporary_; }

  // Flushes, syncs and renames onto the target. Throws RenderError.
  void Commit();

private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::FILE *file_ = nullptr;
  bool committed_ = false;
};

} // namespace orbitshade

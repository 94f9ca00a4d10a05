// SPDX-License-Identifier: MIT
// A file that appears under its name only when complete: it is written to a
// temporary file beside the target and renamed at the end, so an interrupted
// or failed render never leaves a broken picture, nor touches an existing
// one.
#pragma once

#include <cstdio>
#include <filesystem>

namespace orbitshade {

// Removes every AtomicOutputFile's temporary file not yet committed or
// removed: for a crash handler, so no partial file is left. Async-signal-safe.
void RemovePendingOutputs() noexcept;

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
  int pending_slot_ = -1; // in the table RemovePendingOutputs reads
};

} // namespace orbitshade

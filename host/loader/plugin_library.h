// SPDX-License-Identifier: MIT
// Opens a plug-in by path, resolves Info and Total, and checks the table
// before anyone calls through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

#include "orbitshade/plugin_abi.h"

namespace orbitshade {

enum class PluginFault {
  kMissingFile,   // nothing at the path
  kNotAFile,      // a directory or another non-regular file
  kNotALibrary,   // empty, not loadable, or the loader refused it
  kMissingSymbol, // Info or Total is not exported
  kBadTotal,      // Total outside 1..kMaxMethods
  kBrokenTable,   // a row word that is null or points outside the library
  kCopyFailed,    // a private instance could not be prepared
};

const char *FaultName(PluginFault fault);

class PluginError : public std::runtime_error {
public:
  PluginError(PluginFault fault, const std::filesystem::path &path, const std::string &detail);
  PluginFault fault() const { return fault_; }

private:
  PluginFault fault_;
};

class PluginLibrary {
public:
  // More rows than any real table has; a larger Total is taken as garbage.
  static constexpr int32_t kMaxMethods = 1024;
  // Longest title or note accepted, terminator included.
  static constexpr std::size_t kMaxTextBytes = 4096;

  enum class Instance {
    // The system loader's usual instance: opening a path twice shares one
    // copy of the library's module values.
    kShared,
    // A copy of its own, with module values of its own, so that one worker
    // thread per instance may run orbits in parallel.
    kPrivate,
  };

  // Throws PluginError naming the path and the fault.
  static PluginLibrary Open(const std::filesystem::path &path, Instance instance = Instance::kShared);

  PluginLibrary(PluginLibrary &&other) noexcept;
  PluginLibrary &operator=(PluginLibrary &&other) noexcept;
  PluginLibrary(const PluginLibrary &) = delete;
  PluginLibrary &operator=(const PluginLibrary &) = delete;
  ~PluginLibrary();

  const std::filesystem::path &path() const { return path_; }
  int32_t total() const { return static_cast<int32_t>(methods_.size()); }
  std::span<const MethodEntry> methods() const { return methods_; }
  // Throws std::out_of_range for an index outside 0..total()-1.
  const MethodEntry &method(int index) const;

  // The library's exported Total, read live.
  const int32_t *total_symbol() const { return total_symbol_; }

  // Windows: deletes the private copies in the temporary folder that
  // processes which have ended left behind (a crashed process removes
  // none). Elsewhere a private copy lives in memory and ends with its process.
  static void RemoveStaleCopies() noexcept;

  // True when `address` lies in an executable part of the library's own
  // image: what a routine pointer it hands out must satisfy.
  bool OwnsCode(const void *address) const;

  // Its slot in the table a crash handler reads (code_owners.h), or -1.
  int owner_slot() const { return owner_slot_; }

private:
  PluginLibrary() = default;
  void Close() noexcept;

  std::filesystem::path path_;
  void *handle_ = nullptr;
  std::filesystem::path private_copy_; // removed on close (Windows)
  int private_fd_ = -1;                // kept open while loaded (Linux)
  const int32_t *total_symbol_ = nullptr;
  std::span<const MethodEntry> methods_;
  int owner_slot_ = -1;
};

} // namespace orbitshade

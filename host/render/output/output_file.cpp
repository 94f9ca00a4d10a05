// SPDX-License-Identifier: MIT
#include "output/output_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "render_error.h"
#include "timeline.h"

namespace orbitshade {

namespace fs = std::filesystem;

namespace {

// Writes to a temporary file and moves it over the target as the last step. The constructor
// creates and opens the file, the caller writes through file(), and Commit finishes it. Commit
// closes the stream and clears file_, so it can be called only once and nothing can be written
// after it.
[[noreturn]] void Fail(const fs::path &target, const std::string &what) {
  throw RenderError(ErrorKind::kOutput, target.string() + ": " + what);
}

// The temporary files being written, for RemovePendingOutputs: slots taken
// and freed with a flag, the path written before the flag is set.
constexpr int kPending = 64;
struct Pending {
  std::atomic<bool> taken{false};
  std::atomic<bool> ready{false};
  char path[4096] = {};
};
Pending g_pending[kPending];

int AddPending(const std::string &path) {
  if (path.size() >= sizeof g_pending[0].path)
    return -1;
  for (int i = 0; i < kPending; ++i) {
    bool expected = false;
    if (!g_pending[i].taken.compare_exchange_strong(expected, true))
      continue;
    std::memcpy(g_pending[i].path, path.c_str(), path.size() + 1);
    g_pending[i].ready.store(true, std::memory_order_release);
    return i;
  }
  return -1;
}

void DropPending(int slot) {
  if (slot < 0)
    return;
  g_pending[slot].ready.store(false, std::memory_order_release);
  g_pending[slot].taken.store(false, std::memory_order_release);
}

} // namespace

void RemovePendingOutputs() noexcept {
  for (Pending &p : g_pending)
    if (p.ready.load(std::memory_order_acquire))
      unlink(p.path);
}

AtomicOutputFile::AtomicOutputFile(const fs::path &target) : target_(target) {
  std::error_code error;
  if (fs::is_directory(target, error))
    Fail(target, "is a directory");
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    // The picture is written beside its target first: say which folder
    // refused, and why in words that fit a folder.
    const int cause = errno;
    const std::string folder = directory.string();
    if (!fs::exists(directory, error))
      Fail(target, "cannot write it: there is no folder " + folder);
    if (!fs::is_directory(directory, error))
      Fail(target, "cannot write it: " + folder + " is not a folder");
    // A folder that exists but where files cannot be made (/proc, /sys).
    if (cause == ENOENT || cause == EPERM)
      Fail(target, "cannot write it: the folder " + folder + " does not take new files");
    Fail(target, "cannot write a file in " + folder + ": " + std::strerror(cause));
  }
  temporary_ = pattern;
  pending_slot_ = AddPending(temporary_.string());
  // mkstemp creates 0600; a picture gets the usual permissions.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    const int error = errno;
    close(fd);
    DropPending(pending_slot_);
    unlink(temporary_.c_str());
    Fail(target, std::strerror(error));
  }
}

AtomicOutputFile::~AtomicOutputFile() {
  if (file_ != nullptr)
    std::fclose(file_);
  DropPending(pending_slot_);
  if (!committed_ && !temporary_.empty())
    unlink(temporary_.c_str());
}

void AtomicOutputFile::Commit() {
  const bool written = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
  const int error = errno;
  timeline::Mark("file-synced");
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!written || !closed)
    Fail(target_, std::string("cannot write: ") + std::strerror(written ? errno : error));
  // Past the rename the file is whole: no crash may remove it.
  DropPending(pending_slot_);
  pending_slot_ = -1;
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0)
    Fail(target_, std::string("cannot replace: ") + std::strerror(errno));
  committed_ = true;
  timeline::Mark("file-committed");
}

} // namespace orbitshade

// SPDX-License-Identifier: MIT
#include "plugin_reload.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

#include "description/declarations.h"
#include "render_error.h"

namespace orbitshade::serve {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Serves plug-ins from private copies and swaps a copy for a newer one once its source has changed
// and then held still. The constructor copies what it is offered and sets the first generation;
// after that a thread calls Look() each interval, which compares stamps and hands a settled change
// to Copy() and then Publish(). A reader holds a generation by shared pointer, so a replaced
// Version stays until its last holder lets go. One index means the same plug-in in watched_ and in
// a generation's plugins and versions. looking_ keeps looks apart, while mutex_ guards current_
// and the problem texts.
constexpr char kFolderPrefix[] = "orbitshade-serve-";

struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0; // ns
  bool operator==(const FileStamp &) const = default;
};

FileStamp StampOf(const struct stat &st) {
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

FileStamp StampOf(const fs::path &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? StampOf(st) : FileStamp{};
}

// A library and its declarations beside it: a change of either is a new version.
struct Stamp {
  FileStamp library;
  FileStamp declarations;
  bool operator==(const Stamp &) const = default;
};

fs::path DeclarationsBeside(const fs::path &library) {
  fs::path json = library;
  return json.replace_extension(".json");
}

Stamp StampNow(const fs::path &library) { return {StampOf(library), StampOf(DeclarationsBeside(library))}; }

// The file's bytes, read through one descriptor, and its stamp while they
// were read; nullopt when it changed meanwhile or cannot be read.
std::optional<std::string> ReadSteady(const fs::path &path, FileStamp &stamp) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  struct stat before {}, after {};
  std::string bytes;
  bool ok = fstat(fd, &before) == 0;
  char buffer[1 << 16];
  while (ok) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // A write during the read shows as a changed stamp: 4096 bytes grown to 4196 no longer match.
  // The length test catches a read that ended elsewhere than the size says.
  ok = ok && fstat(fd, &after) == 0 && StampOf(before) == StampOf(after) &&
       bytes.size() == static_cast<std::size_t>(after.st_size);
  close(fd);
  if (!ok)
    return std::nullopt;
  stamp = StampOf(after);
  return bytes;
}

// How many bytes an ELF image's headers say it has: its program headers,
// every loaded segment and its section headers. nullopt for another file
// or headers that cannot be read; the loader says what those are.
template <typename Ehdr, typename Phdr> std::optional<std::uint64_t> ImageSize(const std::string &bytes) {
  if (bytes.size() < sizeof(Ehdr))
    return std::nullopt;
  Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  // Widened to 64 bits first, so 32-bit offsets cannot wrap. With e_phoff 64 and 9 entries of 56
  // bytes the table ends at 64 + 504 = 568.
  std::uint64_t size = std::uint64_t{header.e_phoff} + std::uint64_t{header.e_phnum} * header.e_phentsize;
  size = std::max(size, std::uint64_t{header.e_shoff} + std::uint64_t{header.e_shnum} * header.e_shentsize);
  if (header.e_phentsize != sizeof(Phdr))
    return size;
  for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
    const std::uint64_t at = header.e_phoff + i * sizeof(Phdr);
    // The table runs past the bytes held. Its full extent is in size already, so the caller still
    // sees that the image is too short.
    if (at + sizeof(Phdr) > bytes.size())
      break;
    Phdr segment;
    std::memcpy(&segment, bytes.data() + at, sizeof segment);
    if (segment.p_type == PT_LOAD)
      size = std::max(size, std::uint64_t{segment.p_offset} + segment.p_filesz);
  }
  return size;
}

// Why `bytes` are a cut-off ELF image, or nothing. The system loader maps
// one without complaint, and the first touch past its end ends the process.
std::string CutOff(const std::string &bytes) {
  // Anything but ELF passes here and is left to ListPlugins() to judge. The length test comes
  // first because the magic and the class byte are read after it.
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
    return {};
  const std::optional<std::uint64_t> size = bytes[EI_CLASS] == ELFCLASS64
                                                ? ImageSize<Elf64_Ehdr, Elf64_Phdr>(bytes)
                                                : ImageSize<Elf32_Ehdr, Elf32_Phdr>(bytes);
  if (!size || *size <= bytes.size())
    return {};
  return "it holds " + std::to_string(bytes.size()) + " of the " + std::to_string(*size) +
         " bytes its headers describe (still being written?)";
}

bool WriteFile(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the state is tested: buffered bytes go out here, and a full disk may show only
  // now.
  out.close();
  return static_cast<bool>(out);
}

// Copies left by servers that have ended without removing them (a plug-in
// crash ends the process at once): this user's, of processes that are gone.
void RemoveStaleCopies(const fs::path &temporary) {
  std::error_code error;
  for (fs::directory_iterator it(temporary, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kFolderPrefix, 0) != 0)
      continue;
    // sizeof counts the closing null, hence the 1. For orbitshade-serve-4242-AbCdEf strtol() stops
    // at the hyphen with 4242; a name without digits there gives 0 and is passed over below.
    const long pid = std::strtol(name.c_str() + sizeof kFolderPrefix - 1, nullptr, 10);
    struct stat st {};
    if (pid <= 0 || lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
      continue;
    // Signal 0 only asks whether the process exists. ESRCH means it is gone; EPERM means it runs
    // under another user, so the folder stays.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// The search goes on behind each replacement, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would not end.
std::string Replaced(std::string text, const std::string &from, const std::string &to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

} // namespace

std::string CrashedProblem(const std::string &report) {
  return report + "; the server started again without it, and takes it again once its file changes";
}

// One copied version, whose destructor runs when the last shared pointer to it goes. forget runs
// before the folder is removed, so it is called while the copy still exists. Two objects for one
// folder would each delete it, hence no copying.
struct PluginShelf::Version {
  PluginEntry entry; // its path the copy's
  fs::path folder;
  Forget forget;
  Version() = default;
  Version(const Version &) = delete;
  Version &operator=(const Version &) = delete;
  ~Version() {
    if (forget)
      forget(entry.path);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

struct PluginShelf::Watched {
  std::string name;
  fs::path source; // the library as offered
  Stamp loaded;    // of the version served
  Stamp seen;      // the last look's, and since when it has held
  Clock::time_point seen_since{};
  std::optional<Stamp> refused; // a version tried and refused: not tried again
  std::string problem;
};

PluginShelf::PluginShelf(const std::vector<PluginEntry> &plugins, ReloadOptions options, Forget forget,
                         Report report)
    : options_(options), forget_(std::move(forget)), report_(std::move(report)) {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  RemoveStaleCopies(temporary);
  // The process number goes in the name because RemoveStaleCopies() reads it back at a later
  // start; mkdtemp() fills in the X's in place.
  std::string pattern = (temporary / (kFolderPrefix + std::to_string(getpid()) + "-XXXXXX")).string();
  if (error || mkdtemp(pattern.data()) == nullptr)
    throw RenderError(ErrorKind::kInternal, "serve: cannot make a folder for the plug-ins' copies in " +
                                                temporary.string() + ": " + std::strerror(errno));
  folder_ = pattern;

  auto generation = std::make_shared<PluginGeneration>();
  generation->number = options_.first_generation;
  for (const PluginEntry &entry : plugins) {
    Watched w{entry.name, entry.path, {}, {}, Clock::now(), std::nullopt, {}};
    std::shared_ptr<const Version> version;
    std::string why;
    // A file being written as the server starts: a few tries.
    for (int attempt = 0; attempt < 5 && version == nullptr; ++attempt) {
      w.seen = w.loaded = StampNow(entry.path);
      version = Copy(w, why);
      if (version == nullptr && why.empty())
        std::this_thread::sleep_for(options_.settle / 5);
    }
    if (version == nullptr) {
      if (report_)
        report_("skipped " + entry.path.string() + ": " + (why.empty() ? "it keeps changing" : why));
      continue;
    }
    if (const auto it = options_.crashed.find(entry.name); it != options_.crashed.end())
      generation->crashed.insert(*it);
    generation->plugins.push_back(version->entry);
    generation->versions.push_back(version);
    watched_.push_back(std::move(w));
  }
  generation->catalog = PluginCatalog::Listed(generation->plugins);
  current_ = std::move(generation);
  if (options_.interval.count() > 0)
    thread_ = std::jthread([this](std::stop_token stop) {
      std::mutex mutex;
      std::unique_lock lock(mutex);
      // The predicate is constantly false, so the wait ends at the interval or at a stop request
      // and returns false for both; the second test tells them apart. The mutex is local, as it
      // protects nothing and the wait merely needs one.
      while (!wake_.wait_for(lock, stop, options_.interval, [] { return false; }) && !stop.stop_requested())
        Look();
    });
}

// The thread goes first, because Look() uses the members that are torn down after it. It exists
// only when the interval is above zero, hence the joinable() test.
PluginShelf::~PluginShelf() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  current_.reset(); // the versions, each forgotten and removed
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::shared_ptr<const PluginGeneration> PluginShelf::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::vector<std::string> PluginShelf::Problems() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> problems;
  for (const Watched &w : watched_)
    if (!w.problem.empty())
      problems.push_back(w.problem);
  for (const auto &[name, report] : current_->crashed)
    problems.push_back(CrashedProblem(report));
  return problems;
}

// Has three outcomes: a version; nullptr with an empty why, when a file changed or could not be
// read and a later try may do; nullptr with a reason, which Look() records as a refusal.
std::shared_ptr<const PluginShelf::Version> PluginShelf::Copy(const Watched &plugin, std::string &why) {
  why.clear();
  // What settled is what is read, or nothing: the next look tries again.
  FileStamp read{};
  const std::optional<std::string> library = ReadSteady(plugin.source, read);
  if (!library || !(read == plugin.seen.library))
    return nullptr;
  std::optional<std::string> declarations;
  const fs::path json = DeclarationsBeside(plugin.source);
  if (plugin.seen.declarations.exists) {
    FileStamp read_json{};
    declarations = ReadSteady(json, read_json);
    if (!declarations || !(read_json == plugin.seen.declarations))
      return nullptr;
  }
  if (const std::string cut = CutOff(*library); !cut.empty()) {
    why = plugin.source.string() + ": " + cut;
    return nullptr;
  }

  auto version = std::make_shared<Version>();
  // A new number for each try gives each version a path of its own, so nothing keyed by an older
  // copy's path matches it.
  version->folder = folder_ / std::to_string(++copies_);
  std::error_code error;
  fs::create_directory(version->folder, error);
  const fs::path copy = version->folder / plugin.source.filename();
  if (error || !WriteFile(copy, *library) ||
      (declarations && !WriteFile(version->folder / json.filename(), *declarations))) {
    why = "cannot copy it to " + version->folder.string();
    return nullptr;
  }
  std::vector<std::string> skipped;
  std::vector<PluginEntry> found = ListPlugins({version->folder}, &skipped);
  if (found.size() != 1) {
    // Said of the file the author wrote, not of the copy.
    why = skipped.empty() ? plugin.source.string() + ": not a plug-in"
                          : Replaced(skipped.front(), version->folder.string(), plugin.source.parent_path().string());
    return nullptr;
  }
  version->entry = std::move(found.front());
  // Set last: a copy refused above was not handed out, so its destructor removes the folder
  // without calling forget.
  version->forget = forget_;
  return version;
}

// Builds the next generation as a changed copy, leaving the one readers hold as it was. The
// plug-in's crash report is dropped here, since its file has changed.
void PluginShelf::Publish(std::size_t index, std::shared_ptr<const Version> version) {
  std::shared_ptr<const PluginGeneration> before;
  {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<PluginGeneration>(*current_);
    next->number = current_->number + 1;
    next->plugins[index] = version->entry;
    next->crashed.erase(version->entry.name);
    next->versions[index] = std::move(version);
    next->catalog = PluginCatalog::Listed(next->plugins);
    before = std::exchange(current_, std::move(next));
  }
  // Released outside the lock: the last holder of a version forgets it.
}

void PluginShelf::Look() {
  std::lock_guard looking(looking_);
  for (std::size_t i = 0; i < watched_.size(); ++i) {
    Watched &w = watched_[i];
    const Stamp now = StampNow(w.source);
    const auto set_problem = [&](std::string problem) {
      std::lock_guard lock(mutex_);
      w.problem = std::move(problem);
    };
    if (now == w.loaded) {
      // Put back as it was: nothing is wrong any more.
      w.seen = now;
      w.refused.reset();
      if (!w.problem.empty())
        set_problem({});
      continue;
    }
    // A changed stamp restarts the settle time. Looked at every 250 ms with a settle of 300 ms, a
    // change seen at 0 is too young at 250 and is taken at 500.
    if (!(now == w.seen)) {
      w.seen = now;
      w.seen_since = Clock::now();
      continue;
    }
    if (Clock::now() - w.seen_since < options_.settle || w.refused == now)
      continue;
    std::string problem;
    // A missing file waits out the settle time too, so a build that deletes and soon rewrites its
    // output is not reported as gone.
    if (!now.library.exists) {
      problem = w.name + ": " + w.source.string() + " is gone; the version loaded before keeps serving";
    } else {
      std::string why;
      std::shared_ptr<const Version> version = Copy(w, why);
      if (version == nullptr && why.empty())
        continue; // changed while it was read
      if (version != nullptr) {
        w.loaded = now;
        w.refused.reset();
        set_problem({});
        Publish(i, std::move(version));
        if (report_)
          report_("reloaded " + w.source.string() + " (generation " + std::to_string(Current()->number) + ")");
        continue;
      }
      problem = w.name + ": not reloaded, " + why + "; the version loaded before keeps serving";
    }
    // Without this the same file would be copied and reported again at each look; a further change
    // gives another stamp and a new try.
    w.refused = now;
    set_problem(problem);
    if (report_)
      report_(problem);
  }
}

} // namespace orbitshade::serve

// SPDX-License-Identifier: MIT
#include "plugin_library.h"

#include "code_owners.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace orbitshade {

namespace fs = std::filesystem;

// Every enumerator returns from the switch, which has no default, so a compiler with switch
// warnings on can point out a fault added without a text. The last return serves only a value cast
// from outside the enum.
const char *FaultName(PluginFault fault) {
  switch (fault) {
  case PluginFault::kMissingFile:
    return "no such file";
  case PluginFault::kNotAFile:
    return "not a regular file";
  case PluginFault::kNotALibrary:
    return "not a loadable library";
  case PluginFault::kMissingSymbol:
    return "not a plug-in";
  case PluginFault::kBadTotal:
    return "bad method count";
  case PluginFault::kBrokenTable:
    return "broken method table";
  case PluginFault::kCopyFailed:
    return "cannot prepare a private instance";
  }
  return "unknown fault";
}

// The separator appears only when there is detail: a missing file gives "x.so: no such file", a
// Total of 0 gives "x.so: bad method count: Total is 0, expected 1 to 1024".
PluginError::PluginError(PluginFault fault, const fs::path &path, const std::string &detail)
    : std::runtime_error(path.string() + ": " + FaultName(fault) + (detail.empty() ? "" : ": ") +
                         detail),
      fault_(fault) {}

namespace {

// The address ranges the loaded image occupies, so that every pointer in
// the table can be checked to point into the library itself before it is
// followed.
struct Region {
  // Half-open, [begin, end), as the spans handed to code_owners are.
  std::uintptr_t begin;
  std::uintptr_t end;
  bool executable;
};

// True when all `bytes` from `p` lie in the region. Comparing against the room left, not computing
// a + bytes, cannot wrap around. For a region [100, 200) and p at 190 the room is 10, so 10 bytes
// fit and 11 do not.
bool Contains(const Region &region, const void *p, std::size_t bytes) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return a >= region.begin && a <= region.end && bytes <= region.end - a;
}

// The whole range must fit in a single region: one that runs across two adjacent regions is not
// found, even if both are readable.
const Region *Find(const std::vector<Region> &regions, const void *p, std::size_t bytes) {
  for (const Region &r : regions)
    if (Contains(r, p, bytes))
      return &r;
  return nullptr;
}

#if defined(_WIN32)

std::string LastErrorText() {
  char buffer[512] = {};
  // Read before any other system call, since a later one may replace the thread's last error.
  const DWORD code = GetLastError();
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                 buffer, sizeof buffer, nullptr);
  std::string text(buffer);
  // System messages end in a line break, which would split the one-line error they are appended
  // to.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

void *OpenImage(const fs::path &file) {
  return LoadLibraryA(file.string().c_str());
}

void *Resolve(void *handle, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void CloseImage(void *handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

// A module handle is the address the image is mapped at, so the section headers can be read
// straight from memory. Unreadable sections are left out because the callers go on to read what
// they find in a region.
std::vector<Region> ImageRegions(void *handle) {
  const auto base = reinterpret_cast<std::uintptr_t>(handle);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(nt);
  std::vector<Region> regions;
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    if (!(section->Characteristics & IMAGE_SCN_MEM_READ))
      continue;
    const std::uintptr_t begin = base + section->VirtualAddress;
    regions.push_back({begin, begin + section->Misc.VirtualSize,
                       (section->Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0});
  }
  return regions;
}

#else

// RTLD_NOW makes an unresolved symbol fail here, as kNotALibrary, instead of in the middle of a
// run. RTLD_LOCAL keeps one plug-in's Info and Total from satisfying references in libraries
// loaded later.
void *OpenImage(const fs::path &file) { return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL); }

void *Resolve(void *handle, const char *name) { return dlsym(handle, name); }

void CloseImage(void *handle) { dlclose(handle); }

// Finds the image by matching the load address in its link map against each loaded object's. An
// empty result, as when dlinfo fails, makes every Find fail, so Open rejects the library and
// OwnsCode answers false.
std::vector<Region> ImageRegions(void *handle) {
  struct Search {
    ElfW(Addr) base;
    std::vector<Region> regions;
  } search{};
  link_map *map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
    return {};
  search.base = map->l_addr;
  dl_iterate_phdr(
      [](dl_phdr_info *info, std::size_t, void *data) -> int {
        auto *s = static_cast<Search *>(data);
        // Returning 0 goes on to the next object; the 1 below ends the walk once the image has
        // been found.
        if (info->dlpi_addr != s->base)
          return 0;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_R))
            continue;
          const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
          // The size in memory, not in the file, so that zero-filled data past the file's part of
          // a segment counts as the library's own.
          s->regions.push_back({begin, begin + ph.p_memsz, (ph.p_flags & PF_X) != 0});
        }
        return 1;
      },
      &search);
  return search.regions;
}

#endif

// A private instance is the same file under another identity: the system
// loader shares one instance per file, so each private one gets a copy.
#if defined(_WIN32)

constexpr const char kCopyPrefix[] = "orbitshade-";

// The process id in the name, as in "orbitshade-1234-1-foo.dll", is what RemoveStaleCopies reads
// back to tell whether the owner still runs. The counter keeps copies of one file within a process
// apart.
fs::path MakePrivateCopy(const fs::path &file, int & /*fd*/) {
  static LONG counter = 0;
  const std::string name = kCopyPrefix + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(InterlockedIncrement(&counter)) + "-" +
                           file.filename().string();
  std::error_code error;
  const fs::path copy = fs::temp_directory_path(error) / name;
  if (error || !fs::copy_file(file, copy, fs::copy_options::overwrite_existing, error))
    throw PluginError(PluginFault::kCopyFailed, file, error.message());
  return copy;
}

#else

// Copies the file into anonymous memory and returns a path that opens it through the descriptor.
// `fd` is the library's own member, so each failure closes it and resets it to -1; otherwise
// Close, run as the exception unwinds Open, would close the same number again.
fs::path MakePrivateCopy(const fs::path &file, int &fd) {
  const std::string name = "orbitshade:" + file.filename().string();
  fd = memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0)
    throw PluginError(PluginFault::kCopyFailed, file, std::strerror(errno));
  const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    // Saved first, because close may overwrite errno before the message is built.
    const int e = errno;
    close(fd);
    fd = -1;
    throw PluginError(PluginFault::kCopyFailed, file, std::strerror(e));
  }
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n == 0)
      break;
    // A short write counts as a failure too, so a truncated image never reaches the loader.
    if (n < 0 || write(fd, buffer, static_cast<std::size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  close(in);
  if (!ok) {
    close(fd);
    fd = -1;
    throw PluginError(PluginFault::kCopyFailed, file, "copy to memory failed");
  }
  // The descriptor stays open while the copy is loaded: the system loader
  // recognises an open library by its path, and a reused descriptor number
  // would otherwise alias a later copy with this one.
  return "/proc/self/fd/" + std::to_string(fd);
}

#endif

std::string LoaderError() {
#if defined(_WIN32)
  return LastErrorText();
#else
  // dlerror gives null when no error is pending, and a std::string must not be built from null.
  const char *text = dlerror();
  return text ? text : "unknown loader error";
#endif
}

// How many rows the Info symbol's own size says it holds, or -1 where the
// format keeps no sizes (PE exports) or the size is missing.
int RowsOfSymbol(const MethodEntry *info) {
#if defined(_WIN32)
  (void)info;
  return -1;
#else
  Dl_info where{};
  void *entry = nullptr;
  if (dladdr1(info, &where, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr)
    return -1;
  // dladdr1 reports the symbol nearest to the address, so its size is used only if it starts
  // exactly at Info. The division rounds down: a symbol of three and a half rows counts as 3.
  const auto *symbol = static_cast<const ElfW(Sym) *>(entry);
  if (symbol->st_size == 0 || where.dli_saddr != info)
    return -1;
  return static_cast<int>(symbol->st_size / sizeof(MethodEntry));
#endif
}

std::string RowWord(int row, const char *word) {
  return "row " + std::to_string(row) + " " + word;
}

// What is wrong with a row's text word, or empty.
std::string TextProblem(const std::vector<Region> &regions, int row, const char *word,
                        const char *text) {
  if (text == nullptr)
    return RowWord(row, word) + " is null";
  const Region *region = Find(regions, text, 1);
  if (region == nullptr)
    return RowWord(row, word) + " points outside the library";
  // The search for the terminator stops at the region's end or at kMaxTextBytes, whichever comes
  // first. A text starting 10 bytes before the end gets a room of 10, so memchr never reads beyond
  // the mapped region.
  const std::size_t room = std::min<std::size_t>(
      region->end - reinterpret_cast<std::uintptr_t>(text), PluginLibrary::kMaxTextBytes);
  if (std::memchr(text, '\0', room) == nullptr)
    return RowWord(row, word) + " is not terminated within " + std::to_string(room) + " bytes";
  return {};
}

// What is wrong with a row's routine word, or empty.
std::string RoutineProblem(const std::vector<Region> &regions, int row, const char *word,
                           OrbitRoutine routine) {
  if (routine == nullptr)
    return RowWord(row, word) + " is null";
  const Region *region = Find(regions, reinterpret_cast<const void *>(routine), 1);
  if (region == nullptr || !region->executable)
    return RowWord(row, word) + " is not code of the library";
  return {};
}

// Returns the first problem only, routines before texts. The finish routine is not covered: bind
// writes it into an OrbitState later, so it can be checked only after binding, with OwnsCode.
std::string RowProblem(const std::vector<Region> &regions, int row, const MethodEntry &m) {
  for (const auto &[word, routine] :
       {std::pair{"bind", m.bind}, std::pair{"begin", m.begin}, std::pair{"step", m.step}})
    if (std::string problem = RoutineProblem(regions, row, word, routine); !problem.empty())
      return problem;
  for (const auto &[word, text] : {std::pair{"title", m.title}, std::pair{"note", m.note}})
    if (std::string problem = TextProblem(regions, row, word, text); !problem.empty())
      return problem;
  return {};
}

} // namespace

// Each check makes the next one possible: the symbols are located before they are read, Total is
// bounded before it sizes the table, and the table lies inside the image before its rows are
// followed. Only a library that passes them all is returned.
PluginLibrary PluginLibrary::Open(const fs::path &path, Instance instance) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status))
    throw PluginError(PluginFault::kMissingFile, path, "");
  if (!fs::is_regular_file(status))
    throw PluginError(PluginFault::kNotAFile, path, "");
  if (fs::file_size(path, error) == 0)
    throw PluginError(PluginFault::kNotALibrary, path, "the file is empty");

  // From here on this object owns whatever has been acquired, so any throw below unloads the image
  // and drops the private copy through its destructor.
  PluginLibrary library;
  library.path_ = path;
  fs::path image = path;
  if (instance == Instance::kPrivate) {
    image = MakePrivateCopy(path, library.private_fd_);
#if defined(_WIN32)
    library.private_copy_ = image;
#endif
  } else if (!path.has_parent_path()) {
    // A bare name would send the loader searching its library path.
    image = fs::path(".") / path;
  }

  library.handle_ = OpenImage(image);
  if (library.handle_ == nullptr)
    throw PluginError(PluginFault::kNotALibrary, path, LoaderError());

  const auto *info = static_cast<const MethodEntry *>(Resolve(library.handle_, ORBITSHADE_INFO_SYMBOL));
  if (info == nullptr)
    throw PluginError(PluginFault::kMissingSymbol, path, "no exported Info");
  library.total_symbol_ = static_cast<const int32_t *>(Resolve(library.handle_, ORBITSHADE_TOTAL_SYMBOL));
  if (library.total_symbol_ == nullptr)
    throw PluginError(PluginFault::kMissingSymbol, path, "no exported Total");

  const std::vector<Region> regions = ImageRegions(library.handle_);
  if (Find(regions, library.total_symbol_, sizeof(int32_t)) == nullptr)
    throw PluginError(PluginFault::kMissingSymbol, path, "Total lies outside the library");
  // Read once, after its address was checked. The count in methods_ stays at this validated value
  // even if the library later changes its exported Total.
  const int32_t total = *library.total_symbol_;
  if (total < 1 || total > kMaxMethods)
    throw PluginError(PluginFault::kBadTotal, path,
                      "Total is " + std::to_string(total) + ", expected 1 to " +
                          std::to_string(kMaxMethods));
  // A Total one above the rows is an easy slip: said as such, not as a
  // broken row made of whatever data follows the table.
  const int rows = RowsOfSymbol(info);
  // Only too few rows is an error; a table with more rows than Total is accepted and the surplus
  // ignored. With Total 4 and three rows the message ends "Total 4, Info holds 3 rows".
  if (rows >= 0 && rows < total)
    throw PluginError(PluginFault::kBadTotal, path, "Total " + std::to_string(total) +
                                                        ", Info holds " + std::to_string(rows) +
                                                        (rows == 1 ? " row" : " rows"));
  if (Find(regions, info, sizeof(MethodEntry) * static_cast<std::size_t>(total)) == nullptr)
    throw PluginError(PluginFault::kBrokenTable, path,
                      "Info does not hold " + std::to_string(total) + " rows inside the library");

  for (int row = 0; row < total; ++row) {
    const std::string problem = RowProblem(regions, row, info[row]);
    if (problem.empty())
      continue;
    // Without a symbol size (PE), a last row none of whose routines is code,
    // after rows that all hold, is most likely a Total one too high.
    const MethodEntry &m = info[row];
    // All three routines must fail, since one bad pointer suggests a real but broken row. With
    // Total 4, rows 0 to 2 sound and row 3 without code, Info is said to hold 3 rows. A lone bad
    // row 0 is always reported as a broken table.
    const bool no_row = !RoutineProblem(regions, row, "bind", m.bind).empty() &&
                        !RoutineProblem(regions, row, "begin", m.begin).empty() &&
                        !RoutineProblem(regions, row, "step", m.step).empty();
    if (rows < 0 && row > 0 && row + 1 == total && no_row)
      throw PluginError(PluginFault::kBadTotal, path,
                        "Total " + std::to_string(total) + ", but Info seems to hold " +
                            std::to_string(row) + (row == 1 ? " row" : " rows") + ": " + problem);
    throw PluginError(PluginFault::kBrokenTable, path, problem);
  }
  // A view into the loaded image, not a copy: the rows and their texts are gone once Close unloads
  // it.
  library.methods_ = std::span<const MethodEntry>(info, static_cast<std::size_t>(total));
  std::vector<std::uintptr_t> code;
  for (const Region &r : regions)
    if (r.executable)
      code.insert(code.end(), {r.begin, r.end});
  // Done last, so a rejected library uses up no slot; AddInstance never hands a slot out twice.
  // `code` holds begin and end in turn, hence half its size as the count.
  library.owner_slot_ = code_owners::AddInstance(path.stem().string().c_str(), code.data(), code.size() / 2);
  return library;
}

// The member initializers have already made this an empty library, so the Close inside the
// assignment finds nothing to release.
PluginLibrary::PluginLibrary(PluginLibrary &&other) noexcept { *this = std::move(other); }

PluginLibrary &PluginLibrary::operator=(PluginLibrary &&other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
    private_copy_ = std::move(other.private_copy_);
    // A moved-from path may keep its text, and the source's Close would then delete a file this
    // object now owns.
    other.private_copy_.clear();
    private_fd_ = std::exchange(other.private_fd_, -1);
    total_symbol_ = std::exchange(other.total_symbol_, nullptr);
    methods_ = std::exchange(other.methods_, {});
    owner_slot_ = std::exchange(other.owner_slot_, -1);
  }
  return *this;
}

PluginLibrary::~PluginLibrary() { Close(); }

// Leaves the object empty, so a second call does nothing. The slot is withdrawn before the image
// is unloaded, so that Lookup stops naming this library for addresses something else may soon
// occupy. The image goes before its copy, because Windows does not delete a file that is still
// loaded as a library.
void PluginLibrary::Close() noexcept {
  code_owners::RemoveInstance(owner_slot_);
  owner_slot_ = -1;
  if (handle_ != nullptr)
    CloseImage(handle_);
  handle_ = nullptr;
#if defined(_WIN32)
  if (!private_copy_.empty())
    DeleteFileA(private_copy_.string().c_str());
#else
  if (private_fd_ >= 0)
    close(private_fd_);
#endif
  private_fd_ = -1;
  private_copy_.clear();
  methods_ = {};
  total_symbol_ = nullptr;
}

// Reads the regions afresh on each call, which on Linux walks the loaded objects: suited to a
// check at binding, not to one per sample.
bool PluginLibrary::OwnsCode(const void *address) const {
  if (handle_ == nullptr)
    return false;
  const std::vector<Region> regions = ImageRegions(handle_);
  const Region *region = Find(regions, address, 1);
  return region != nullptr && region->executable;
}

void PluginLibrary::RemoveStaleCopies() noexcept {
#if defined(_WIN32)
  std::error_code error;
  const fs::path folder = fs::temp_directory_path(error);
  if (error)
    return;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kCopyPrefix, 0) != 0)
      continue;
    char *after = nullptr;
    // The prefix is 11 characters, sizeof less its terminator. For "orbitshade-1234-1-foo.dll"
    // this reads 1234 and leaves `after` at the next dash; a name of any other form is skipped, as
    // are this process's own copies.
    const unsigned long pid = std::strtoul(name.c_str() + sizeof kCopyPrefix - 1, &after, 10);
    if (after == nullptr || *after != '-' || pid == 0 || pid == GetCurrentProcessId())
      continue;
    // A process that has ended can still be opened while someone holds a handle to it, hence the
    // look at its exit code. If the id now belongs to another running process, the copy is kept.
    if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
      DWORD code = 0;
      const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
      CloseHandle(process);
      if (running)
        continue;
    } else if (GetLastError() != ERROR_INVALID_PARAMETER) {
      continue; // there, but not ours to ask about
    }
    DeleteFileA(it->path().string().c_str());
  }
#endif
}

// With 3 methods, index 3 throws "method 3 is outside 0..2 of" and the path. A closed or
// moved-from library has a total of 0, so every index throws.
const MethodEntry &PluginLibrary::method(int index) const {
  if (index < 0 || index >= total())
    throw std::out_of_range("method " + std::to_string(index) + " is outside 0.." +
                            std::to_string(total() - 1) + " of " + path_.string());
  return methods_[static_cast<std::size_t>(index)];
}

} // namespace orbitshade

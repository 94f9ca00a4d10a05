// SPDX-License-Identifier: MIT
#include "session/plugin_catalog.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "description/presets.h"
#include "description/spelling.h"
#include "plugin_library.h"
#include "plugin_open.h"
#include "render_error.h"

namespace orbitshade {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
// The dot is part of the constant because path::extension() returns it too, so the same text
// serves for comparing endings and for appending to a bare name.
constexpr const char kEnding[] = ".dll";
#else
constexpr const char kEnding[] = ".so";
#endif

std::string SearchedText(const std::vector<fs::path> &folders) {
  std::string searched;
  for (const fs::path &folder : folders)
    searched += (searched.empty() ? "" : ", ") + folder.string();
  return searched;
}

// The names the folders offer: the file names with the platform's ending,
// without opening them (a guess at a mistyped name needs no more).
std::vector<std::string> NamesIn(const std::vector<fs::path> &folders) {
  // A name present in two folders appears twice here; nothing removes duplicates.
  std::vector<std::string> names;
  for (const fs::path &folder : folders) {
    // With an error_code the iterator does not throw: a folder that is absent or unreadable adds
    // no names, and the search goes on with the next one.
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
      if (it->path().extension() == kEnding && IsBarePluginName(it->path().stem().string()))
        names.push_back(it->path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the library's order, so a method's position in the result is its position in the table.
std::vector<MethodInfo> MethodsOf(const PluginLibrary &library) {
  std::vector<MethodInfo> methods;
  for (const MethodEntry &m : library.methods())
    methods.push_back({m.title, m.note});
  return methods;
}

// An opened plug-in's entry: its name, file and method table, and what its
// declarations file says. Throws RenderError for a bad declarations file.
PluginEntry EntryOf(const fs::path &file, const PluginLibrary &library) {
  // The last two members start empty and are filled below. The fingerprint is taken from
  // entry.methods, so the methods have to be in place first; without a declarations file,
  // `declared` stays null.
  PluginEntry entry{PluginName(file), file, MethodsOf(library), {}, nullptr};
  entry.table = TableFingerprint(entry.methods);
  if (const std::optional<fs::path> json = DeclarationsFileOf(file)) {
    // Filled through a pointer to non-const before the entry takes it over. The order matters: the
    // presets are made from the declarations just read, the entry's name and its fingerprint.
    auto declared = std::make_shared<PluginDeclared>();
    declared->declarations = ReadDeclarations(*json, library.total());
    declared->presets = DeclaredPresets(declared->declarations, entry.name, entry.table);
    entry.declared = std::move(declared);
  }
  return entry;
}

} // namespace

// Goes through the same MethodsOf as EntryOf, so a library and the entry made from it give the
// same fingerprint.
std::string TableFingerprint(const PluginLibrary &library) { return TableFingerprint(MethodsOf(library)); }

fs::path ProgramDirectory() {
  std::error_code error;
  // Linux keeps a link to the running executable here. Where it cannot be read, the current
  // directory stands in for the program's folder.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path(".") : self.parent_path();
}

std::vector<fs::path> DefaultPluginFolders(const fs::path &program_dir, const fs::path &plugins_from_program) {
  std::vector<fs::path> folders = EnvironmentPluginFolders();
  // lexically_normal folds ".." by text alone, without touching the disk: /opt/x/bin joined with
  // ../lib/p becomes /opt/x/lib/p. An absolute second path replaces program_dir altogether, as
  // operator/ defines.
  folders.push_back(
      (program_dir / (plugins_from_program.empty() ? fs::path(ORBITSHADE_PLUGINS_FROM_BIN) : plugins_from_program))
          .lexically_normal());
  folders.push_back(program_dir);
  return folders;
}

std::vector<fs::path> EnvironmentPluginFolders() {
  std::vector<fs::path> folders;
  if (const char *path = std::getenv("ORBITSHADE_PLUGIN_PATH"); path != nullptr) {
    std::string_view rest = path;
    // Takes one folder off the front each time round and skips empty ones: "/a::/b" yields /a,
    // then an empty piece, then /b. With no colon left, substr(0, npos) is the whole rest, and the
    // loop ends after it.
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view folder = rest.substr(0, colon);
      if (!folder.empty())
        folders.emplace_back(folder);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  return folders;
}

std::optional<fs::path> FindPlugin(std::string_view name_or_path, const std::vector<fs::path> &folders) {
  const fs::path given(name_or_path);
  std::error_code error;
  // A file name with the platform's ending and no folder (trapshade.so)
  // is looked up too when it is not here.
  const bool file_name = !given.has_parent_path() && given.extension() == kEnding &&
                         IsBarePluginName(given.stem().string());
  // Returned as given, even when no such file exists: "dir/gone.so" comes back unchanged, and so
  // does "name.txt", so a result does not prove that the file is there.
  if (fs::is_regular_file(given, error) || given.has_parent_path() ||
      (given.has_extension() && !file_name))
    return given;
  for (const fs::path &folder : folders) {
    // "trapshade" gets the ending appended, while "trapshade.so" is joined as it stands, so the
    // ending is not doubled.
    const fs::path candidate = folder / (file_name ? given : fs::path(std::string(name_or_path) + kEnding));
    if (fs::is_regular_file(candidate, error))
      return candidate;
  }
  return std::nullopt;
}

std::vector<PluginEntry> ListPlugins(const std::vector<fs::path> &folders,
                                     std::vector<std::string> *skipped) {
  std::vector<PluginEntry> entries;
  std::set<std::string> seen;
  for (const fs::path &folder : folders) {
    std::error_code error;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
      if (it->path().extension() == kEnding && it->is_regular_file(error))
        files.push_back(it->path());
    // Directory iteration has no specified order; sorting makes the listing the same from run to
    // run.
    std::sort(files.begin(), files.end());
    for (const fs::path &file : files) {
      const std::string name = file.stem().string();
      if (seen.count(name))
        continue;
      try {
        entries.push_back(EntryOf(file, OpenPlugin(file)));
        // Reached only once the entry is built, so a file that fails to open does not claim its
        // name: a working plug-in of that name in a later folder is still listed.
        seen.insert(name);
      } catch (const RenderError &e) {
        // Not a plug-in: a folder may hold other libraries too, and a
        // broken one is said, not dropped without a word.
        if (skipped != nullptr)
          skipped->push_back(e.what());
      }
    }
  }
  return entries;
}

PluginCatalog::PluginCatalog(std::vector<fs::path> folders) : folders_(std::move(folders)) {}

PluginCatalog PluginCatalog::Installed() { return PluginCatalog(DefaultPluginFolders(ProgramDirectory())); }

PluginCatalog PluginCatalog::InstalledFrom(const fs::path &directory, const fs::path &plugins_from_directory) {
  return PluginCatalog(DefaultPluginFolders(directory, plugins_from_directory));
}

PluginCatalog PluginCatalog::Listed(std::vector<PluginEntry> entries) {
  PluginCatalog catalog({});
  catalog.listed_ = std::move(entries);
  // The flag, not the list's contents, switches List and Resolve away from the folders, so an
  // empty list offers nothing.
  catalog.only_listed_ = true;
  return catalog;
}

// A listed catalog leaves `skipped` untouched; the other kind scans its folders and opens the
// plug-ins anew at each call.
std::vector<PluginEntry> PluginCatalog::List(std::vector<std::string> *skipped) const {
  return only_listed_ ? listed_ : ListPlugins(folders_, skipped);
}

ResolvedPlugin PluginCatalog::Resolve(std::string_view text, PluginNaming naming) const {
  const std::string shown(text);
  if (only_listed_) {
    for (const PluginEntry &entry : listed_)
      if (entry.name == text)
        return {entry, true};
    std::string names;
    std::vector<std::string> offered;
    for (const PluginEntry &entry : listed_) {
      names += (names.empty() ? "" : ", ") + entry.name;
      offered.push_back(entry.name);
    }
    throw RenderError(ErrorKind::kPluginMissing, "plugin",
                      "'" + shown + "' is not one of " + names + DidYouMean(shown, offered));
  }
  const auto [path, by_name] = Locate(text, naming);
  return {EntryOf(path, OpenPlugin(path)), by_name};
}

std::pair<fs::path, bool> PluginCatalog::Locate(std::string_view text, PluginNaming naming) const {
  const std::string shown(text);
  std::optional<fs::path> found;
  bool by_name = true;
  if (naming == PluginNaming::kNameOnly) {
    // Only the folders count: never a path, nor a file of that name here.
    if (!IsBarePluginName(text))
      throw RenderError(ErrorKind::kPluginMissing, "plugin", "'" + shown + "' is not a plug-in name");
    std::error_code error;
    for (const fs::path &folder : folders_) {
      const fs::path candidate = folder / (shown + kEnding);
      if (fs::is_regular_file(candidate, error)) {
        found = candidate;
        break;
      }
    }
  } else {
    found = FindPlugin(text, folders_);
    // FindPlugin hands a path back unchanged, so a result that differs from the text came from a
    // folder: "trapshade" found as /p/trapshade.so is by name, "./trapshade.so" is not.
    by_name = found && *found != fs::path(text);
  }
  if (!found)
    throw RenderError(ErrorKind::kPluginMissing,
                      shown + ": no plug-in of that name in " + SearchedText(folders_) +
                          " (ORBITSHADE_PLUGIN_PATH adds folders)" +
                          (IsBarePluginName(text) ? DidYouMean(shown, NamesIn(folders_)) : std::string()));
  std::error_code error;
  // Made absolute so that the result no longer depends on the working directory. Links are not
  // resolved, so the file keeps the name it was found under; if the absolute path cannot be
  // formed, the found one is returned as it is.
  const fs::path absolute = fs::absolute(*found, error);
  return {error ? *found : absolute.lexically_normal(), by_name};
}

} // namespace orbitshade

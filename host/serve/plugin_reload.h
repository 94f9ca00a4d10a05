// SPDX-License-Identifier: MIT
// The plug-ins a server offers, taken again when their files change, so
// that an author's loop is edit, build, look. Each version of a library
// (and its NAME.json) is copied into a folder of the server's own before
// it is opened: every instance of one version runs the same bytes, however
// the file it came from is being rewritten. A request keeps the generation
// it started with; a version goes (its instances and caches dropped through
// `forget`, its copy removed) once no generation and no request holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "session/plugin_catalog.h"

namespace orbitshade::serve {

struct ReloadOptions {
  // How often the files are looked at; zero: never after the start.
  std::chrono::milliseconds interval{250};
  // A changed file is taken once it has stayed as it is this long: a build
  // or a copy may be writing it.
  std::chrono::milliseconds settle{300};
  // The first generation's number: a server started again after a crash
  // starts above the numbers the one before it gave.
  std::uint64_t first_generation = 1;
  // Plug-ins that crashed a server before this one, by name, with the
  // crash's report: refused until their file changes.
  std::map<std::string, std::string> crashed;
};

// What the plug-ins are at one moment: each entry's path is its version's
// copy, so that every key made from it (caches, the pool's instances) is of
// that version alone.
struct PluginGeneration {
  std::uint64_t number = 0;
  std::vector<PluginEntry> plugins;
  PluginCatalog catalog{std::vector<std::filesystem::path>{}};
  std::vector<std::shared_ptr<const void>> versions; // keep the copies
  std::map<std::string, std::string> crashed;         // ReloadOptions::crashed, until reloaded
};

// What a request for a plug-in that crashed an earlier server is told.
std::string CrashedProblem(const std::string &report);

class PluginShelf {
public:
  using Forget = std::function<void(const std::filesystem::path &copy)>;
  using Report = std::function<void(const std::string &line)>;

  // Copies `plugins` (as ListPlugins found them) and watches their files.
  // A plug-in that cannot be copied now is left out and reported. Throws
  // RenderError when the folder for the copies cannot be made.
  PluginShelf(const std::vector<PluginEntry> &plugins, ReloadOptions options, Forget forget, Report report);
  ~PluginShelf();
  PluginShelf(const PluginShelf &) = delete;
  PluginShelf &operator=(const PluginShelf &) = delete;

  std::shared_ptr<const PluginGeneration> Current() const;
  // Why a changed file is not what is served, one line a plug-in.
  std::vector<std::string> Problems() const;
  // Looks at every file once, as the watching thread does each interval.
  void Look();

private:
  struct Version;
  struct Watched;
  std::shared_ptr<const Version> Copy(const Watched &plugin, std::string &why);
  void Publish(std::size_t index, std::shared_ptr<const Version> version);

  ReloadOptions options_;
  Forget forget_;
  Report report_;
  std::filesystem::path folder_; // the copies, one folder each
  std::uint64_t copies_ = 0;

  mutable std::mutex mutex_;
  std::shared_ptr<const PluginGeneration> current_;
  std::vector<Watched> watched_; // Look's alone, but Problems reads them under mutex_
  std::mutex looking_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

} // namespace orbitshade::serve

// SPDX-License-Identifier: MIT
// The checks that run a plug-in's code, one method at a time. Each returns
// its verdict; a crash or a hang never returns, and the watchdog or the
// crash handler reports it instead (call_watch.h).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orbitshade {
class PluginLibrary;
}

namespace orbitshade::check {

struct Verdict {
  const char *result; // "pass", "fail", "warn" or "skip"
  std::string detail;
};

struct CheckSettings {
  std::filesystem::path plugin;
  int long_orbit = 100000;                     // iterations of the maxiter-long orbits
  std::vector<std::filesystem::path> baseline; // the project's own plug-ins, for the cost
};

// The table, for the whole library; `total` receives Total when it opens.
Verdict CheckTable(const CheckSettings &settings, int &total);

Verdict CheckBind(const CheckSettings &settings, const PluginLibrary &library, int method);
Verdict CheckFields(const CheckSettings &settings, const PluginLibrary &library, int method);
Verdict CheckOutputs(const CheckSettings &settings, const PluginLibrary &library, int method);
Verdict CheckIndependence(const CheckSettings &settings, const PluginLibrary &library, int method);
Verdict CheckResources(const CheckSettings &settings, const PluginLibrary &library, int method);
Verdict CheckHostile(const CheckSettings &settings, const PluginLibrary &library, int method);
Verdict CheckX87(const CheckSettings &settings, const PluginLibrary &library, int method);
// Every double a routine may write, after each of a fixed set of orbits:
// "value METHOD ORBIT FIELD BITS ORBIT-NAME" lines, for comparing builds.
void DumpOutputs(const CheckSettings &settings, int method,
                 const std::function<void(const std::string &)> &say);
Verdict CheckCost(const CheckSettings &settings, const PluginLibrary &library, int method);

} // namespace orbitshade::check

// SPDX-License-Identifier: MIT
// orbitshade-checker: runs one check of `orbitshade check` on a plug-in of
// its own target, for a range of methods, and reports each verdict as a
// line on standard output. The orbitshade command starts it once per check
// (under Wine for Windows DLLs) and starts it again after the method where
// a crash or a hang ended it.
//
//   orbitshade-checker CHECK PLUGIN [--methods FIRST LAST] [--time-limit SECONDS]
//                      [--maxiter N] [--baseline PLUGIN]...
//
// CHECK is table, bind, fields, outputs, independence, resources,
// hostile-orbits, x87 or cost; or dump, every output of every method on a
// fixed set of orbits, for `orbitshade check --compare`. Lines start with "@orbitshade-check ": "total N" (table), "method
// N" before each method, "result N|- pass|fail|warn|skip DETAIL", "alive".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "call_watch.h"
#include "checks.h"
#include "plugin_library.h"

namespace {

using namespace orbitshade;
using namespace orbitshade::check;

using MethodCheck = Verdict (*)(const CheckSettings &, const PluginLibrary &, int);

struct Named {
  const char *name;
  MethodCheck check;
};

constexpr Named kChecks[] = {
    {"bind", CheckBind},
    {"fields", CheckFields},
    {"outputs", CheckOutputs},
    {"independence", CheckIndependence},
    {"resources", CheckResources},
    {"hostile-orbits", CheckHostile},
    {"x87", CheckX87},
    {"cost", CheckCost},
};

int Usage(const char *why) {
  std::fprintf(stderr,
               "orbitshade-checker: %s\n"
               "usage: orbitshade-checker CHECK PLUGIN [--methods FIRST LAST] "
               "[--time-limit SECONDS] [--maxiter N] [--baseline PLUGIN]...\n"
               "CHECK: table, bind, fields, outputs, independence, resources, hostile-orbits, x87, cost\n"
               "It is started by `orbitshade check`, which reads its output.\n",
               why);
  return 2;
}

bool Number(const char *text, long &out) {
  char *end = nullptr;
  out = std::strtol(text, &end, 10);
  return end != text && *end == '\0';
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3)
    return Usage("a check and a plug-in are required");
  const std::string check = argv[1];
  CheckSettings settings;
  settings.plugin = argv[2];
  long first = 0, last = -1;
  double limit = 2.0;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    long value = 0;
    if (option == "--methods" && i + 2 < argc && Number(argv[i + 1], first) &&
        Number(argv[i + 2], last)) {
      i += 2;
    } else if (option == "--time-limit" && i + 1 < argc) {
      limit = std::strtod(argv[++i], nullptr);
      if (!(limit > 0))
        return Usage("--time-limit needs a positive number of seconds");
    } else if (option == "--maxiter" && i + 1 < argc && Number(argv[i + 1], value) && value >= 1 &&
               value <= 100000000) {
      settings.long_orbit = static_cast<int>(value);
      ++i;
    } else if (option == "--baseline" && i + 1 < argc) {
      settings.baseline.emplace_back(argv[++i]);
    } else {
      return Usage(("unknown or incomplete option " + option).c_str());
    }
  }

  // A plug-in that crashed an earlier checker left that one's copies.
  PluginLibrary::RemoveStaleCopies();
  StartWatch(limit);
  try {
    if (check == "table") {
      int total = 0;
      const Verdict v = CheckTable(settings, total);
      if (total > 0)
        Say("total " + std::to_string(total));
      Say(std::string("result - ") + v.result + " " + v.detail);
      return 0;
    }
    if (check == "dump") {
      const PluginLibrary library = PluginLibrary::Open(settings.plugin, PluginLibrary::Instance::kPrivate);
      for (int m = 0; m < library.total(); ++m) {
        SetMethod(m);
        Say("method " + std::to_string(m));
        DumpOutputs(settings, m, [](const std::string &line) { Say(line); });
      }
      Say("total " + std::to_string(library.total()));
      return 0;
    }
    MethodCheck run = nullptr;
    for (const Named &n : kChecks)
      if (check == n.name)
        run = n.check;
    if (run == nullptr)
      return Usage(("unknown check " + check).c_str());
    const PluginLibrary library = PluginLibrary::Open(settings.plugin, PluginLibrary::Instance::kPrivate);
    if (last < 0 || last >= library.total())
      last = library.total() - 1;
    for (long m = std::max(0L, first); m <= last; ++m) {
      const int method = static_cast<int>(m);
      SetMethod(method);
      SetOrbit("");
      Say("method " + std::to_string(method));
      const Verdict v = run(settings, library, method);
      SayResult(method, v.result, v.detail);
    }
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "orbitshade-checker: %s\n", e.what());
    return 1;
  }
}

// SPDX-License-Identifier: MIT
// Every check of one plug-in: the exports read from the file here, the rest
// by the checker program of the library's target, started once per check
// in a process of its own (under Wine for a Windows DLL), and started again
// after a method whose crash or hang ended it. Reports only: the orbitshade
// command prints the results and decides the exit code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "binary_exports.h"

namespace orbitshade::check {

enum class Result { kPass, kFail, kWarn, kSkip };
const char *ResultName(Result result);

struct CheckResult {
  std::string name;
  int method = -1; // -1: the check is about the whole library
  Result result = Result::kPass;
  std::string detail;
};

// The checks, in the order they run.
inline constexpr const char *kCheckNames[] = {"exports",   "table",          "bind", "fields",
                                              "outputs",   "independence",   "resources",
                                              "hostile-orbits", "x87",       "cost"};

// How to start the checker of one target.
struct CheckerProgram {
  std::vector<std::string> command; // the program, under `wine` for a Windows one
  bool windows = false;             // paths it is given are Windows paths
  std::filesystem::path program;
};

// The checker for `target`: `explicit_path` when given, else beside
// `program_dir`, in the installed helper folder, or in the build tree's
// folder of that target. Throws std::runtime_error saying plainly what is
// missing: the checker (and where it was looked for) or Wine.
CheckerProgram FindChecker(Target target, const std::filesystem::path &program_dir,
                           const std::filesystem::path &explicit_path);

// The checker's file name on each target.
std::string CheckerFileName(Target target);

struct InspectionSettings {
  int method = -1;          // one method, or -1 for all
  double time_limit = 2.0;  // seconds one routine call may take
  int long_orbit = 100000;  // iterations of the maxiter-long orbits
  std::vector<std::filesystem::path> baseline; // the project's own plug-ins of that target
};

class PluginInspection {
public:
  PluginInspection(std::filesystem::path plugin, CheckerProgram checker, InspectionSettings settings);

  // The table check; the library's Total, or 0 when the table is broken.
  CheckResult CheckTable(int &total);
  // One of the method checks over the methods `first` to `last`.
  std::vector<CheckResult> CheckMethods(const std::string &name, int first, int last);

  // Every double the routines may write after each of a fixed set of
  // orbits, by "METHOD ORBIT FIELD", as bits; `orbits` gets each orbit's
  // name. Throws std::runtime_error when the checker cannot run it.
  std::map<std::string, std::uint64_t> Outputs(std::map<std::string, std::string> &orbits);

  struct Run; // what one start of the checker said

private:
  void RunChecker(const std::vector<std::string> &args, Run &run);

  std::filesystem::path plugin_;
  CheckerProgram checker_;
  InspectionSettings settings_;
};

// The plug-in's path as the checker of its target opens it.
std::string CheckerPath(const CheckerProgram &checker, const std::filesystem::path &path);

} // namespace orbitshade::check

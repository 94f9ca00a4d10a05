// SPDX-License-Identifier: MIT
// orbitshade check PLUGIN [--method N] [--json]: every conformance check on
// every method (or one), for a plug-in of any target: one line per check, or
// one JSON document. Exits 0 only when no check fails; warnings pass.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plugin_inspection.h"
#include "commands.h"
#include "exit_codes.h"
#include "orbitshade/plugin_list.h"
#include "render_error.h"
#include "description/declarations.h"
#include "session/plugin_catalog.h"

namespace orbitshade {

namespace {

namespace fs = std::filesystem;
using check::CheckResult;
using check::Result;

// Runs the checks through a checker program that matches the plug-in's target, and gathers each
// outcome as a CheckResult. The command line fills one CheckCommand, and Check either hands over
// to Compare, when other builds were named, or works through exports, table, declarations and the
// per-method checks in that order. The order matters: the table check yields the row count that
// the later steps need, so a failure early on turns the rest into skipped results. Results are
// printed as they come, or held back for a single JSON document at the end.
struct CheckCommand {
  std::string plugin;
  int method = -1;
  bool json = false;
  double time_limit = 2.0;
  int maxiter = 100000;
  std::string checker;
  std::vector<std::string> compare; // other builds of the same plug-in
};

// JSON text: quotes, backslashes and control characters escaped, bytes that
// are not UTF-8 replaced, so that any detail parses.
std::string JsonString(const std::string &text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      const int length = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
      // The length test comes first, so the loop below never reads past the end of the text. A
      // lone 0xc3 as the last byte asks for two bytes, finds one, and is replaced.
      bool valid = length > 0 && i + length <= text.size();
      for (int k = 1; valid && k < length; ++k)
        valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
      if (valid) {
        out.append(text, i, length);
        i += length;
      } else {
        out += "\\ufffd";
        // Only the offending byte is passed over, so the bytes after it are examined afresh and
        // readable text behind a broken sequence survives.
        ++i;
      }
    }
  }
  return out + "\"";
}

// A negative method number marks a result about the whole plug-in and leaves the method column
// blank. The flush shows each line as soon as it is known, even when stdout is a pipe and a slow
// check follows.
void PrintLine(const CheckResult &r) {
  const std::string method = r.method >= 0 ? "method " + std::to_string(r.method) : "";
  std::printf("%-4s  %-14s  %-10s  %s\n", check::ResultName(r.result), r.name.c_str(), method.c_str(),
              r.detail.c_str());
  std::fflush(stdout);
}

// The project's own plug-ins built for `target`, to weigh the cost against:
// found by name for this program's target, else beside the checker (a
// build tree) or in the distribution's folder of that target.
std::vector<fs::path> OwnPlugins(check::Target target, const check::CheckerProgram &checker) {
  std::vector<fs::path> own;
  for (const char *name : kPluginNames) {
    if (target == check::Target::kLinuxX86_64) {
      // A plug-in that cannot be located is left out, so the list may be shorter than kPluginNames
      // or even empty.
      try {
        own.push_back(PluginCatalog::Installed().Locate(name, PluginNaming::kNameOnly).first);
      } catch (const RenderError &) {
      }
      continue;
    }
    const bool windows = target == check::Target::kWin32;
    const std::string file = std::string(name) + (windows ? ".dll" : ".so");
    // The checker's own folder is tried first, and the break below takes at most one file for each
    // name.
    for (const fs::path &folder : {checker.program.parent_path(),
                                   ProgramDirectory() / ".." / (windows ? "windows-x86" : "linux-i386")}) {
      // With an error code, a missing or unreadable folder counts as "no file here" and does not
      // throw. The target is compared as well because the .so name alone does not tell an i386
      // build from an x86-64 one.
      std::error_code error;
      if (fs::is_regular_file(folder / file, error) &&
          check::ReadImageFile(folder / file).target == target) {
        own.push_back((folder / file).lexically_normal());
        break;
      }
    }
  }
  return own;
}

// The declarations file beside the library, read as every command reads it.
CheckResult CheckDeclarations(const fs::path &library, int total) {
  // This path only supplies the file name for the message when there are no declarations, which
  // counts as a pass.
  fs::path file = library;
  file.replace_extension(".json");
  const std::optional<fs::path> found = DeclarationsFileOf(library);
  if (!found)
    return {"declarations", -1, Result::kPass,
            "none (" + file.filename().string() +
                " beside the library would declare titles, the inputs each method reads, and presets)"};
  // An error in the file becomes a failed result, so the checks that follow still run.
  try {
    const Declarations d = ReadDeclarations(*found, total);
    return {"declarations", -1, Result::kPass,
            found->filename().string() + ": " + std::to_string(d.methods.size()) + " methods, " +
                std::to_string(d.presets.size()) + " presets declared"};
  } catch (const RenderError &e) {
    return {"declarations", -1, Result::kFail, e.what()};
  }
}

// A library file for the checks: its path and what kind of file it is.
std::pair<fs::path, check::ImageInfo> LibraryFile(const std::string &name_or_path) {
  const fs::path path = PluginCatalog::Installed().Locate(name_or_path, PluginNaming::kNameOrPath).first;
  std::error_code error;
  // A missing path and a folder are told apart from a file of the wrong kind, because they end in
  // different exit codes: 4 for kPluginMissing, 5 for kNotALibrary.
  if (!fs::exists(path, error))
    throw RenderError(ErrorKind::kPluginMissing, path.string() + ": no such file");
  if (!fs::is_regular_file(path, error))
    throw RenderError(ErrorKind::kPluginMissing, path.string() + ": not a regular file");
  check::ImageInfo image = check::ReadImageFile(path);
  if (!image.recognised)
    throw RenderError(ErrorKind::kNotALibrary, path.string() + ": " + image.format);
  return {path, std::move(image)};
}

// Copying the bytes is the defined way to view the bits as a double. Values are kept as integers
// elsewhere so that comparisons see every bit.
double AsDouble(std::uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Seventeen significant digits tell any two different finite doubles apart, so two values that
// differ in the last bit also print differently: 0.1 shows as 0.10000000000000001.
std::string ValueText(std::uint64_t bits) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", AsDouble(bits));
  return text;
}

// The same orbits through several builds of one plug-in, each run by the
// checker of its target: every field that differs from the first build's,
// with NaNs that differ only in sign or payload counted apart, as the
// project's agreement report counts them (IEEE 754 leaves those bits to
// the platform).
int Compare(const CheckCommand &command) {
  // One plug-in file with the target it was built for and its outputs: each key holds method,
  // orbit and field, separated by spaces, and each value the bits of a double.
  struct Build {
    fs::path path;
    std::string target;
    std::map<std::string, std::uint64_t> values;
  };
  std::vector<Build> builds;
  // Shared by every build's run, and used below to describe the orbit on which two values differ.
  std::map<std::string, std::string> orbits;
  // The plug-in named first becomes the reference that each other build is compared with.
  std::vector<std::string> names = {command.plugin};
  names.insert(names.end(), command.compare.begin(), command.compare.end());
  for (const std::string &name : names) {
    const auto [path, image] = LibraryFile(name);
    check::CheckerProgram checker;
    try {
      // A checker given on the command line serves the first build only, since the others may have
      // another target; theirs are looked up.
      checker = check::FindChecker(image.target, ProgramDirectory(),
                                   builds.empty() ? command.checker : std::string());
    } catch (const std::runtime_error &e) {
      // The message gains the path and format, so that it is clear which of several builds has no
      // usable checker.
      throw std::runtime_error("check: " + path.string() + " (" + image.format + "): " + e.what());
    }
    check::InspectionSettings settings;
    settings.time_limit = command.time_limit;
    check::PluginInspection inspection(path, checker, settings);
    builds.push_back({path, check::TargetName(image.target), inspection.Outputs(orbits)});
    std::printf("%s: %s, %zu values\n", path.string().c_str(), builds.back().target.c_str(),
                builds.back().values.size());
  }
  const Build &reference = builds.front();
  int differing = 0;
  for (std::size_t b = 1; b < builds.size(); ++b) {
    const Build &other = builds[b];
    // "METHOD FIELD" -> how many orbits differ, and the first of them.
    struct Difference {
      int orbits = 0;
      std::string example;
    };
    // Keyed by method number and field, so the report comes out in numeric order of methods
    // although the keys themselves sort as text.
    std::map<std::pair<int, std::string>, Difference> differences;
    int nan_payloads = 0;
    // The union of both key sets, so that a value produced by only one of the two builds is
    // reported too.
    std::set<std::string> keys;
    for (const auto &[key, bits] : reference.values)
      keys.insert(key);
    for (const auto &[key, bits] : other.values)
      keys.insert(key);
    for (const std::string &key : keys) {
      int method = 0;
      char orbit[16] = {}, field[64] = {};
      // The widths leave one byte in each buffer for the terminator.
      std::sscanf(key.c_str(), "%d %15s %63s", &method, orbit, field);
      const auto a = reference.values.find(key), o = other.values.find(key);
      std::string example;
      if (a == reference.values.end() || o == other.values.end()) {
        example = "not run by one of them (another table?)";
      } else if (a->second == o->second) {
        // Bits are compared, not values: 0.0 and -0.0 count as different, while two NaNs with the
        // same bits count as equal.
        continue;
      } else if (std::isnan(AsDouble(a->second)) && std::isnan(AsDouble(o->second))) {
        // These are noted below but never reach `differing`, so they do not change the exit code.
        ++nan_payloads;
        continue;
      } else {
        example = ValueText(a->second) + " here, " + ValueText(o->second) + " there, on " + orbits[orbit];
      }
      // Differences on several orbits fold into one entry that keeps the first example: three
      // orbits that differ in one field give one line saying "3 orbits".
      Difference &d = differences[{method, field}];
      if (d.orbits++ == 0)
        d.example = example;
    }
    const std::string against = other.path.string() + " (" + other.target + ")";
    for (const auto &[where, d] : differences) {
      std::printf("differ  method %-3d %-9s %s: %d %s, e.g. %s\n", where.first, where.second.c_str(),
                  against.c_str(), d.orbits, d.orbits == 1 ? "orbit" : "orbits", d.example.c_str());
      // Counts one for each method and field of each other build, not for each orbit.
      ++differing;
    }
    if (nan_payloads > 0)
      std::printf("note    %s: %d NaNs differ only in sign or payload bits (IEEE 754 leaves these to the "
                  "platform)\n",
                  against.c_str(), nan_payloads);
  }
  // The temporary strings behind both c_str() calls live until the printf statement ends.
  std::printf("%s: %s\n", reference.path.filename().string().c_str(),
              differing == 0 ? ("the " + std::to_string(builds.size()) +
                                " builds agree to the bit on every field of every method")
                                   .c_str()
                             : (std::to_string(differing) + " fields of a method differ").c_str());
  return differing ? kExitCheckFailed : kExitOk;
}

int Check(const CheckCommand &command) {
  if (!command.compare.empty())
    return Compare(command);
  const fs::path path = PluginCatalog::Installed().Locate(command.plugin, PluginNaming::kNameOrPath).first;
  std::error_code error;
  if (!fs::exists(path, error))
    throw RenderError(ErrorKind::kPluginMissing, path.string() + ": no such file");
  if (!fs::is_regular_file(path, error))
    throw RenderError(ErrorKind::kPluginMissing, path.string() + ": not a regular file");
  const check::ImageInfo image = check::ReadImageFile(path);
  if (!image.recognised)
    throw RenderError(ErrorKind::kNotALibrary, path.string() + ": " + image.format);
  check::CheckerProgram checker;
  try {
    checker = check::FindChecker(image.target, ProgramDirectory(), command.checker);
  } catch (const std::runtime_error &e) {
    throw std::runtime_error("check: " + path.string() + " (" + image.format + "): " + e.what());
  }

  if (!command.json)
    std::printf("%s: %s, %s\n", path.string().c_str(), image.format.c_str(),
                check::TargetName(image.target));
  // Kept even when the lines are printed at once, because the totals, the exit code and the JSON
  // document are made from it.
  std::vector<CheckResult> results;
  auto add = [&](const std::vector<CheckResult> &more) {
    for (const CheckResult &r : more) {
      results.push_back(r);
      if (!command.json)
        PrintLine(r);
    }
  };
  // Reports the checks from index `from` on as skipped. Callers pass 2, where the loop over
  // CheckMethods also starts, so a cut-short run still names the same checks as a full one.
  auto skip_rest = [&](std::size_t from, const std::string &why) {
    std::vector<CheckResult> skipped;
    for (std::size_t i = from; i < std::size(check::kCheckNames); ++i)
      skipped.push_back({check::kCheckNames[i], -1, Result::kSkip, why});
    add(skipped);
  };

  // Judged from the image data already read, before any inspection is set up. The exports can fail
  // and the run still go on, as long as Info and Total are there.
  const check::ExportsVerdict exports = check::JudgeExports(image);
  add({{"exports", -1, exports.passed ? Result::kPass : Result::kFail, exports.detail}});
  if (!exports.has_info_and_total) {
    add({{"table", -1, Result::kSkip, "needs Info and Total exported as data"},
         {"declarations", -1, Result::kSkip, "needs Info and Total exported as data"}});
    skip_rest(2, "needs Info and Total exported as data");
  } else {
    check::InspectionSettings settings;
    settings.time_limit = command.time_limit;
    settings.long_orbit = command.maxiter;
    settings.baseline = OwnPlugins(image.target, checker);
    check::PluginInspection inspection(path, checker, settings);
    // Set by CheckTable, so nothing that needs the row count can come before that call.
    int total = 0;
    const CheckResult table = inspection.CheckTable(total);
    add({table});
    // A warning about the table does not stop the run, but a table without rows does, as there
    // would be no method to check.
    if (table.result == Result::kFail || total < 1) {
      add({{"declarations", -1, Result::kSkip, "the table cannot be used"}});
      skip_rest(2, "the table cannot be used");
    } else {
      add({CheckDeclarations(path, total)});
      // Only now is the table's size known. With 10 rows, --method 10 is refused as outside 0 to
      // 9; this ends the command with an error, and in JSON mode no document is printed.
      if (command.method >= total)
        throw RenderError(ErrorKind::kBadMethod, "method",
                          std::to_string(command.method) + " is outside " + PluginName(path) + "'s 0 to " +
                              std::to_string(total - 1));
      // Both ends are inclusive: --method 3 gives 3 to 3, and without the option a table of 10
      // rows gives 0 to 9.
      const int first = command.method >= 0 ? command.method : 0;
      const int last = command.method >= 0 ? command.method : total - 1;
      for (std::size_t i = 2; i < std::size(check::kCheckNames); ++i)
        add(inspection.CheckMethods(check::kCheckNames[i], first, last));
    }
  }

  int failed = 0, warned = 0, skipped = 0;
  for (const CheckResult &r : results) {
    // Each comparison adds 0 or 1.
    failed += r.result == Result::kFail;
    warned += r.result == Result::kWarn;
    skipped += r.result == Result::kSkip;
  }
  if (command.json) {
    std::printf("{\"plugin\": %s, \"target\": %s, \"passed\": %s, \"checks\": [\n",
                JsonString(path.string()).c_str(), JsonString(check::TargetName(image.target)).c_str(),
                failed == 0 ? "true" : "false");
    for (std::size_t i = 0; i < results.size(); ++i) {
      const CheckResult &r = results[i];
      // A result about the whole plug-in has null as its method, and the comma is left off after
      // the last entry, as JSON requires.
      std::printf("  {\"name\": %s, \"method\": %s, \"result\": \"%s\", \"detail\": %s}%s\n",
                  JsonString(r.name).c_str(), r.method >= 0 ? std::to_string(r.method).c_str() : "null",
                  check::ResultName(r.result), JsonString(r.detail).c_str(),
                  i + 1 < results.size() ? "," : "");
    }
    std::printf("]}\n");
  } else {
    // Zero counts are left out: 12 results with one failure and two warnings read "12 checks, 1
    // failed, 2 warnings".
    std::string counts = std::to_string(results.size()) + " checks";
    if (failed)
      counts += ", " + std::to_string(failed) + " failed";
    if (warned)
      counts += ", " + std::to_string(warned) + (warned == 1 ? " warning" : " warnings");
    if (skipped)
      counts += ", " + std::to_string(skipped) + " skipped";
    std::printf("%s: %s (%s)\n", path.filename().string().c_str(), failed ? "FAILED" : "passed",
                counts.c_str());
  }
  return failed ? kExitCheckFailed : kExitOk;
}

} // namespace

void AddCheckCommand(CLI::App &app, CommandRun &run) {
  // Held by a shared pointer because the options are written during parsing and read when `run` is
  // called, both after this function has returned.
  auto command = std::make_shared<CheckCommand>();
  CLI::App *check = app.add_subcommand(
      "check", "Check that a plug-in keeps the plug-in contract, on any target: exports, table, "
               "declarations, bind, fields, outputs, independence, resources, hostile orbits, x87, cost");
  check->add_option("plugin", command->plugin, "Plug-in: a name (trapshade) or a library's path")
      ->required();
  // Negative numbers are refused here, so the default of -1 can only mean that the option was not
  // given.
  check->add_option("-m,--method", command->method, "Check this method only (a row of the table)")
      ->check(CLI::NonNegativeNumber);
  check->add_flag("--json", command->json,
                  "Print {\"plugin\", \"target\", \"passed\", \"checks\": [{\"name\", \"method\", "
                  "\"result\", \"detail\"}]}");
  check->add_option("--time-limit", command->time_limit,
                    "Seconds one call of a routine may take before it counts as a hang")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  check->add_option("--maxiter", command->maxiter, "Iterations of the longest orbits it runs")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000000));
  check->add_option("--compare", command->compare,
                    "Instead of the checks: run the same orbits through this other build of the "
                    "plug-in (i386, DLL...) and report every field that differs (repeatable)");
  check->add_option("--checker", command->checker,
                    "The checker program of the plug-in's target (default: found beside orbitshade, "
                    "in its helper folder, or in the build tree)");
  // The callback only stores the work. The lambda in `run` holds its own copy of the pointer,
  // while `run` itself is captured by reference and must outlive the parsing.
  check->callback([&run, command] { run = [command] { return Check(*command); }; });
}

} // namespace orbitshade

// SPDX-License-Identifier: MIT
// orbitshade check PLUGIN [--method N] [--json]: every conformance check on
// every method (or one), for a plug-in of any target: one line per check, or
// one JSON document. Exits 0 only when no check fails; warnings pass.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "check_session.h"
#include "commands.h"
#include "exit_codes.h"
#include "orbitshade/plugin_list.h"
#include "render_error.h"
#include "session/plugin_catalog.h"

namespace orbitshade {

namespace {

namespace fs = std::filesystem;
using check::CheckResult;
using check::Result;

struct CheckCommand {
  std::string plugin;
  int method = -1;
  bool json = false;
  double time_limit = 2.0;
  int maxiter = 100000;
  std::string checker;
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
      bool valid = length > 0 && i + length <= text.size();
      for (int k = 1; valid && k < length; ++k)
        valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
      if (valid) {
        out.append(text, i, length);
        i += length;
      } else {
        out += "\\ufffd";
        ++i;
      }
    }
  }
  return out + "\"";
}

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
      try {
        own.push_back(PluginCatalog::Installed().Locate(name, PluginNaming::kNameOnly).first);
      } catch (const RenderError &) {
      }
      continue;
    }
    const bool windows = target == check::Target::kWin32;
    const std::string file = std::string(name) + (windows ? ".dll" : ".so");
    for (const fs::path &folder : {checker.program.parent_path(),
                                   ProgramDirectory() / ".." / (windows ? "windows-x86" : "linux-i386")}) {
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

int Check(const CheckCommand &command) {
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
  std::vector<CheckResult> results;
  auto add = [&](const std::vector<CheckResult> &more) {
    for (const CheckResult &r : more) {
      results.push_back(r);
      if (!command.json)
        PrintLine(r);
    }
  };
  auto skip_rest = [&](std::size_t from, const std::string &why) {
    std::vector<CheckResult> skipped;
    for (std::size_t i = from; i < std::size(check::kCheckNames); ++i)
      skipped.push_back({check::kCheckNames[i], -1, Result::kSkip, why});
    add(skipped);
  };

  const check::ExportsVerdict exports = check::JudgeExports(image);
  add({{"exports", -1, exports.passed ? Result::kPass : Result::kFail, exports.detail}});
  if (!exports.has_info_and_total) {
    skip_rest(1, "needs Info and Total exported as data");
  } else {
    check::SessionSettings settings;
    settings.time_limit = command.time_limit;
    settings.long_orbit = command.maxiter;
    settings.baseline = OwnPlugins(image.target, checker);
    check::CheckSession session(path, checker, settings);
    int total = 0;
    const CheckResult table = session.CheckTable(total);
    add({table});
    if (table.result == Result::kFail || total < 1) {
      skip_rest(2, "the table cannot be used");
    } else {
      if (command.method >= total)
        throw RenderError(ErrorKind::kBadMethod, "method",
                          std::to_string(command.method) + " is outside " + PluginName(path) + "'s 0 to " +
                              std::to_string(total - 1));
      const int first = command.method >= 0 ? command.method : 0;
      const int last = command.method >= 0 ? command.method : total - 1;
      for (std::size_t i = 2; i < std::size(check::kCheckNames); ++i)
        add(session.CheckMethods(check::kCheckNames[i], first, last));
    }
  }

  int failed = 0, warned = 0, skipped = 0;
  for (const CheckResult &r : results) {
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
      std::printf("  {\"name\": %s, \"method\": %s, \"result\": \"%s\", \"detail\": %s}%s\n",
                  JsonString(r.name).c_str(), r.method >= 0 ? std::to_string(r.method).c_str() : "null",
                  check::ResultName(r.result), JsonString(r.detail).c_str(),
                  i + 1 < results.size() ? "," : "");
    }
    std::printf("]}\n");
  } else {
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
  auto command = std::make_shared<CheckCommand>();
  CLI::App *check = app.add_subcommand(
      "check", "Check that a plug-in keeps the plug-in contract, on any target: exports, table, "
               "bind, fields, independence, resources, hostile orbits, cost");
  check->add_option("plugin", command->plugin, "Plug-in: a name (trapshade) or a library's path")
      ->required();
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
  check->add_option("--checker", command->checker,
                    "The checker program of the plug-in's target (default: found beside orbitshade, "
                    "in its helper folder, or in the build tree)");
  check->callback([&run, command] { run = [command] { return Check(*command); }; });
}

} // namespace orbitshade

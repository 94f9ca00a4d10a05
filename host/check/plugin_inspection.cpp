// SPDX-License-Identifier: MIT
#include "plugin_inspection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "child_process.h"

namespace orbitshade::check {

namespace fs = std::filesystem;

namespace {

// Finds the checker program for a target, runs it and turns the lines it prints into results.
// FindChecker yields the command; CheckTable, Outputs and CheckMethods each pass arguments to
// RunChecker, which feeds the child's output to ReadLine and gathers everything in a Run. A check
// then tells a fault of the plug-in, reported as a result, from a checker that could not do its
// work, which throws. CheckMethods also starts the checker again after a method that ended it.
constexpr const char kPrefix[] = "@orbitshade-check ";
// Wine may spend this long setting up a fresh prefix before the checker's
// first line; after that the checker speaks twice a second.
constexpr double kStartupSeconds = 120.0;

// A directory can carry the execute bit too, hence the test for a regular file.
bool IsExecutable(const fs::path &p) {
  std::error_code error;
  return fs::is_regular_file(p, error) && access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> OnPath(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // An empty PATH entry is passed over and does not stand for the current directory.
    if (!folder.empty() && IsExecutable(fs::path(folder) / program))
      return fs::path(folder) / program;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

const char *BuildFolder(Target target) {
  switch (target) {
  case Target::kLinuxI386:
    return "i386";
  case Target::kWin32:
    return "win32";
  default:
    return "native";
  }
}

std::string Trim(std::string text) {
  // The cast matters: isspace is undefined for a negative char, which bytes above 127 can be.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.pop_back();
  const auto start = text.find_first_not_of(" \t\r\n");
  return start == std::string::npos ? std::string() : text.substr(start);
}

// The last line the checker wrote to its error stream, for a report.
std::string LastWords(const std::string &err) {
  // Trimming comes first, so that a final newline does not leave an empty last line: "a\nb\n"
  // gives "b".
  std::string text = Trim(err);
  const auto newline = text.rfind('\n');
  if (newline != std::string::npos)
    text = text.substr(newline + 1);
  if (text.size() > 200)
    text = text.substr(0, 200) + "...";
  return Trim(text);
}

std::string Number(double v) {
  char text[32];
  // %g drops trailing zeros: 10.0 becomes "10" and 0.5 stays "0.5", both in messages and in the
  // checker's arguments.
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

} // namespace

const char *ResultName(Result result) {
  switch (result) {
  case Result::kPass:
    return "pass";
  case Result::kFail:
    return "fail";
  case Result::kWarn:
    return "warn";
  case Result::kSkip:
    return "skip";
  }
  return "fail";
}

std::string CheckerFileName(Target target) {
  switch (target) {
  case Target::kLinuxI386:
    return "orbitshade-checker-i386";
  case Target::kWin32:
    return "orbitshade-checker-win32.exe";
  default:
    return "orbitshade-checker";
  }
}

CheckerProgram FindChecker(Target target, const fs::path &program_dir, const fs::path &explicit_path) {
  if (target == Target::kOther)
    throw std::runtime_error("its checks run only on x86-64 and i386 Linux shared objects and "
                             "32-bit Windows DLLs");
  const std::string name = CheckerFileName(target);
  std::vector<fs::path> candidates;
  // An explicit path replaces the search: if it is not a file, the usual places are not tried.
  // Otherwise the first candidate that is a regular file wins.
  if (!explicit_path.empty()) {
    candidates.push_back(explicit_path);
  } else {
    candidates.push_back(program_dir / name);
    candidates.push_back((program_dir / ORBITSHADE_CHECKERS_FROM_BIN / name).lexically_normal());
    // The build tree: build/<target>/bin beside build/native/bin.
    candidates.push_back((program_dir / ".." / ".." / BuildFolder(target) / "bin" / name).lexically_normal());
  }
  CheckerProgram checker;
  for (const fs::path &c : candidates) {
    std::error_code error;
    if (fs::is_regular_file(c, error)) {
      // Made absolute because RunChild starts the command without a PATH search.
      checker.program = fs::absolute(c, error);
      break;
    }
  }
  if (checker.program.empty()) {
    std::string searched;
    for (const fs::path &c : candidates)
      searched += (searched.empty() ? "" : ", ") + c.string();
    throw std::runtime_error(std::string("the checker of ") + TargetName(target) + " libraries, " + name +
                             ", is missing: not at " + searched +
                             (target == Target::kLinuxX86_64 ? ""
                              : target == Target::kLinuxI386 ? " (make build-i386 builds it)"
                                                             : " (make build-win32 builds it)") +
                             "; --checker PROGRAM names another");
  }
  if (target == Target::kWin32) {
    // Wine is what gets executed here, so the checker itself needs no execute bit; the other
    // branch does test for it.
    const std::optional<fs::path> wine = OnPath("wine");
    if (!wine)
      throw std::runtime_error("32-bit Windows DLLs are checked under Wine, and wine is not "
                               "installed (not on the PATH); install it (Debian: apt-get install "
                               "wine, or scripts/install-deps.sh test) and run the check again");
    checker.command = {wine->string(), checker.program.string()};
    checker.windows = true;
  } else {
    if (!IsExecutable(checker.program))
      throw std::runtime_error("the checker " + checker.program.string() + " cannot be run");
    checker.command = {checker.program.string()};
  }
  return checker;
}

// For a Windows checker /srv/a.dll becomes Z:\srv\a.dll; for the others the path is only made
// absolute.
std::string CheckerPath(const CheckerProgram &checker, const fs::path &path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (!checker.windows)
    return absolute.string();
  // Wine maps the Unix root to drive Z: in every prefix it creates.
  std::string text = "Z:" + absolute.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// What ReadLine and RunChecker collect. CheckMethods keeps one Run over several starts: the
// results add up, and `spoke` stays true, so later starts get the shorter time limit.
struct PluginInspection::Run {
  std::string check;
  std::vector<CheckResult> results;
  int current = -1;  // the method the checker said it started
  int total = 0;     // from the table check
  bool spoke = false;
  std::string err;   // what the checker wrote to its error stream
  std::string ended; // how its process ended, when not by itself
  std::vector<std::string> values; // "value ..." lines, without the word
};

namespace {

// One line the checker wrote; only those with the prefix speak to us.
void ReadLine(std::string line, PluginInspection::Run &run) {
  // A Windows program may end its lines with \r\n, and the \r would end up in the detail.
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  // The prefix may stand anywhere in the line: text printed before it without a newline does not
  // hide the message.
  const auto at = line.find(kPrefix);
  if (at == std::string::npos)
    return;
  // sizeof counts the terminating null as well, hence the -1.
  line.erase(0, at + sizeof kPrefix - 1);
  run.spoke = true;
  if (line.rfind("value ", 0) == 0) {
    run.values.push_back(line.substr(6));
  } else if (line.rfind("method ", 0) == 0) {
    run.current = std::atoi(line.c_str() + 7);
  } else if (line.rfind("total ", 0) == 0) {
    run.total = std::atoi(line.c_str() + 6);
  } else if (line.rfind("result ", 0) == 0) {
    // result METHOD|- RESULT DETAIL
    const std::string rest = line.substr(7);
    // "result 3 warn too slow" splits into method 3, the word "warn" and the detail "too slow".
    // The detail may be absent; without a word after the method the line is dropped.
    const auto space = rest.find(' ');
    if (space == std::string::npos)
      return;
    const std::string method = rest.substr(0, space);
    const std::string tail = rest.substr(space + 1);
    const auto space2 = tail.find(' ');
    const std::string word = tail.substr(0, space2);
    CheckResult r;
    r.name = run.check;
    r.method = method == "-" ? -1 : std::atoi(method.c_str());
    r.detail = space2 == std::string::npos ? "" : tail.substr(space2 + 1);
    // A word not known here counts as a failure, so it cannot pass unnoticed.
    r.result = word == "pass"   ? Result::kPass
               : word == "warn" ? Result::kWarn
               : word == "skip" ? Result::kSkip
                                : Result::kFail;
    run.results.push_back(std::move(r));
  }
}

} // namespace

PluginInspection::PluginInspection(fs::path plugin, CheckerProgram checker, InspectionSettings settings)
    : plugin_(std::move(plugin)), checker_(std::move(checker)), settings_(std::move(settings)) {}

// Runs the checker once to its end and fills `run`. It throws only when the process cannot be
// started; a crash, a hang or a non-zero exit is described in run.ended, for the caller to judge.
// The callbacks refer to locals of this method, which is sound because RunChild returns only after
// the child is done.
void PluginInspection::RunChecker(const std::vector<std::string> &args, Run &run) {
  ChildRequest request;
  request.argv = checker_.command;
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  if (checker_.windows)
    request.environment_defaults.push_back("WINEDEBUG=-all");

  using Clock = std::chrono::steady_clock;
  // A time limit of 2 s gives 10 s of allowed silence, and 3 s gives 15; a smaller limit still
  // gives 10.
  const double silence = std::max(10.0, 5.0 * settings_.time_limit);
  Clock::time_point last_word = Clock::now();
  std::string pending;
  request.on_output = [&](std::string_view chunk) {
    // Any output on this stream restarts the wait, with or without the prefix; the error stream
    // does not.
    last_word = Clock::now();
    pending.append(chunk);
    // A chunk can end in the middle of a line, so the rest waits in `pending` for the next one.
    for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
      ReadLine(pending.substr(0, newline), run);
      pending.erase(0, newline + 1);
    }
  };
  request.on_errors = [&](std::string_view chunk) {
    run.err.append(chunk);
    // Only the tail is of use to LastWords, so a talkative library cannot make this grow without
    // bound.
    if (run.err.size() > 8192)
      run.err.erase(0, run.err.size() - 4096);
  };
  request.give_up = [&]() -> std::string {
    const double allowed = run.spoke ? silence : kStartupSeconds;
    const double waited = std::chrono::duration<double>(Clock::now() - last_word).count();
    return waited > allowed ? "no answer from the checker within " + Number(allowed) + " s" : "";
  };

  const ChildEnd end = RunChild(request);
  if (end.spawn_error != 0)
    throw std::runtime_error("cannot start the checker " + request.argv[0] + ": " + std::strerror(end.spawn_error));
  // The last line may have come without a newline.
  if (!pending.empty())
    ReadLine(pending, run);
  // The order matters: exit_code remains -1 after a give-up or a signal, so testing it first would
  // hide the real reason.
  if (!end.given_up.empty())
    run.ended = end.given_up;
  else if (end.signal != 0)
    run.ended = std::string("the checker was killed by signal ") + std::to_string(end.signal) + " (" +
                strsignal(end.signal) + ")";
  else if (end.exit_code != 0)
    run.ended = "the checker ended with exit code " + std::to_string(end.exit_code);
}

CheckResult PluginInspection::CheckTable(int &total) {
  Run run;
  run.check = "table";
  RunChecker({"table", CheckerPath(checker_, plugin_)}, run);
  total = run.total;
  // A result that was delivered stands, even if the process ended badly afterwards.
  if (!run.results.empty())
    return run.results.back();
  const std::string words = LastWords(run.err);
  // Without a single prefixed line the checker itself never got going, which says nothing about
  // the plug-in. Once it has spoken, a missing result is held against the table.
  if (!run.spoke)
    throw std::runtime_error("the checker " + checker_.program.string() + " did not run" +
                             (run.ended.empty() ? "" : " (" + run.ended + ")") +
                             (words.empty() ? "" : ": " + words));
  // The total may have been announced before the checker ended; it is withdrawn along with the
  // failure.
  total = 0;
  return {"table", -1, Result::kFail,
          "reading the table " + (run.ended.empty() ? std::string("ended the checker") : run.ended) +
              (words.empty() ? "" : ": " + words)};
}

std::map<std::string, std::uint64_t> PluginInspection::Outputs(std::map<std::string, std::string> &orbits) {
  Run run;
  run.check = "dump";
  RunChecker({"dump", CheckerPath(checker_, plugin_), "--time-limit", Number(settings_.time_limit)}, run);
  if (!run.ended.empty() || run.total == 0)
    throw std::runtime_error("the checker " + checker_.program.string() + " could not run " +
                             plugin_.string() + "'s orbits" + (run.ended.empty() ? "" : ": " + run.ended) +
                             (LastWords(run.err).empty() ? "" : ": " + LastWords(run.err)));
  std::map<std::string, std::uint64_t> values;
  for (const std::string &line : run.values) {
    // METHOD ORBIT FIELD BITS NAME...
    char field[64] = {};
    int method = 0, orbit = 0, used = 0;
    unsigned long long bits = 0;
    // "3 1 x 3ff0000000000000 seed" gives the key "3 1 x", the bits read as hexadecimal, and orbit
    // "1" named "seed". %n does not count towards the 4 conversions; it stores where the name
    // starts, which may contain spaces. The width 63 leaves room for the null in `field`.
    if (std::sscanf(line.c_str(), "%d %d %63s %llx %n", &method, &orbit, field, &bits, &used) < 4)
      continue;
    const std::string key = std::to_string(method) + " " + std::to_string(orbit) + " " + field;
    values[key] = bits;
    orbits[std::to_string(orbit)] = line.substr(static_cast<std::size_t>(used));
  }
  return values;
}

std::vector<CheckResult> PluginInspection::CheckMethods(const std::string &name, int first, int last) {
  Run run;
  run.check = name;
  int from = first;
  // Each round either throws, finishes or moves `from` past at least one method, so the loop ends.
  // With methods 0 to 9 and a crash in 4, the first start yields 0 to 3, method 4 is recorded as
  // failed and the next start begins at 5.
  while (from <= last) {
    std::vector<std::string> args = {name, CheckerPath(checker_, plugin_), "--methods",
                                     std::to_string(from), std::to_string(last), "--time-limit",
                                     Number(settings_.time_limit), "--maxiter",
                                     std::to_string(settings_.long_orbit)};
    for (const fs::path &b : settings_.baseline) {
      args.push_back("--baseline");
      args.push_back(CheckerPath(checker_, b));
    }
    const std::size_t before = run.results.size();
    run.current = -1;
    // RunChecker sets `ended` only on a bad end and appends to `err`, so leftovers would blame a
    // later method for an earlier crash.
    run.ended.clear();
    run.err.clear();
    RunChecker(args, run);
    int done = from - 1;
    for (std::size_t i = before; i < run.results.size(); ++i)
      done = std::max(done, run.results[i].method);
    // The last method has its result, so how the process ended no longer matters.
    if (done >= last)
      break;
    // `current` is ahead of `done` when a method was announced but gave no result.
    if (run.current > done) {
      // It stopped inside a method without a word: that method failed.
      const std::string words = LastWords(run.err);
      run.results.push_back({name, run.current, Result::kFail,
                             (run.ended.empty() ? std::string("the checker stopped") : run.ended) +
                                 " during this method" + (words.empty() ? "" : ": " + words)});
      done = run.current;
    } else if (done < from) {
      // No method was started or reported, so another start with the same arguments would get no
      // further.
      const std::string words = LastWords(run.err);
      throw std::runtime_error("the checker " + checker_.program.string() + " stopped before method " +
                               std::to_string(from) + " of the " + name + " check" +
                               (run.ended.empty() ? "" : " (" + run.ended + ")") +
                               (words.empty() ? "" : ": " + words));
    }
    from = done + 1;
  }
  // Stable, so that several results of one method keep the order the checker gave them; those
  // about the whole library, with method -1, come first.
  std::stable_sort(run.results.begin(), run.results.end(),
                   [](const CheckResult &a, const CheckResult &b) { return a.method < b.method; });
  return run.results;
}

} // namespace orbitshade::check

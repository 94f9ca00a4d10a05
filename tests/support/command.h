// SPDX-License-Identifier: MIT
// Runs the orbitshade command as a user would, and reads its pictures back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orbitshade::testing {

struct CommandResult {
  int exit_code; // the signal number + 128 when killed
  std::string out;
  std::string err;
};

// Runs `program args...` with extra environment entries ("NAME=value").
CommandResult RunCommand(const std::filesystem::path &program, const std::vector<std::string> &args,
                         const std::vector<std::string> &env = {});

// Starts a command in the background; Wait() collects it.
class RunningCommand {
public:
  RunningCommand(const std::filesystem::path &program, const std::vector<std::string> &args);
  ~RunningCommand();
  pid_t pid() const { return pid_; }
  std::string OutputSoFar() const; // what it has written to standard output
  std::string ErrorSoFar() const; // what it has written to standard error
  CommandResult Wait();

private:
  pid_t pid_ = -1;
  std::filesystem::path out_, err_;
};

std::filesystem::path OrbitshadeCommand();

// A fresh scratch directory for one test, under the build tree.
std::filesystem::path ScratchDirectory(const std::string &name);

std::string ReadFile(const std::filesystem::path &path);

struct DecodedPng {
  int width = 0;
  int height = 0;
  int depth = 0;
  std::vector<std::uint16_t> samples; // RGB, row by row
  std::vector<std::pair<std::string, std::string>> text;

  std::string Text(const std::string &key) const;
};

// Decodes an RGB PNG with libpng; throws std::runtime_error.
DecodedPng DecodePng(const std::filesystem::path &path);

} // namespace orbitshade::testing

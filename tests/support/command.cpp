// SPDX-License-Identifier: MIT
#include "command.h"

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plugins.h"

// Runs a program as a child process with its output sent to files, and decodes PNG files into
// samples and text entries. RunCommand and RunningCommand share one path: TempPath names two files
// in the scratch tree, Spawn starts the child writing to them, WaitFor turns its end into an exit
// code, and ReadFile loads what it wrote. RunCommand does this in one call, while RunningCommand
// keeps the pid so that a test can look at the output before it waits. DecodePng is separate and
// reports libpng's errors as exceptions.
extern char **environ;

namespace orbitshade::testing {

namespace fs = std::filesystem;

namespace {

pid_t Spawn(const fs::path &program, const std::vector<std::string> &args,
            const std::vector<std::string> &env, const fs::path &out, const fs::path &err) {
  std::vector<std::string> argv_strings = {program.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // The pointers refer into argv_strings, so that vector must be complete before this loop:
  // growing it later could move the strings. env_strings and envp follow the same rule.
  for (std::string &a : argv_strings)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; ++e)
    env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  std::vector<char *> envp;
  for (std::string &e : env_strings)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads standard input meets end of file at once instead of waiting on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0)
    throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

fs::path TempPath(const char *stem) {
  static int counter = 0;
  return ScratchDirectory("command-output") /
         (std::string(stem) + std::to_string(getpid()) + "-" + std::to_string(counter++));
}

} // namespace

fs::path OrbitshadeCommand() { return PluginDirectory() / "orbitshade"; }

fs::path ScratchDirectory(const std::string &name) {
  // One tree per test program: suites run in parallel.
  const fs::path dir = PluginDirectory() / "test-scratch" / program_invocation_short_name / name;
  static std::vector<std::string> cleaned;
  // Only the first call for a name in this process empties the directory. Later calls must keep
  // its contents, because TempPath comes here for each file while earlier output may still be in
  // use.
  if (std::find(cleaned.begin(), cleaned.end(), name) == cleaned.end()) {
    fs::remove_all(dir);
    cleaned.push_back(name);
  }
  fs::create_directories(dir);
  return dir;
}

// Gives an empty string for a file that cannot be opened, just as for an empty one.
std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

CommandResult RunCommand(const fs::path &program, const std::vector<std::string> &args,
                         const std::vector<std::string> &env) {
  const fs::path out = TempPath("out"), err = TempPath("err");
  // With output going to files, the child cannot block on a full pipe while nobody reads during
  // the wait.
  const int code = WaitFor(Spawn(program, args, env, out, err));
  CommandResult result{code, ReadFile(out), ReadFile(err)};
  fs::remove(out);
  fs::remove(err);
  return result;
}

RunningCommand::RunningCommand(const fs::path &program, const std::vector<std::string> &args)
    : out_(TempPath("out")), err_(TempPath("err")) {
  pid_ = Spawn(program, args, {}, out_, err_);
}

RunningCommand::~RunningCommand() {
  // Wait() sets pid_ to -1, so a child already collected is not signalled again; its number may by
  // then belong to another process.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitFor(pid_);
  }
}

std::string RunningCommand::OutputSoFar() const { return ReadFile(out_); }

std::string RunningCommand::ErrorSoFar() const { return ReadFile(err_); }

CommandResult RunningCommand::Wait() {
  const int code = WaitFor(pid_);
  pid_ = -1;
  return {code, ReadFile(out_), ReadFile(err_)};
}

// The first entry with the key wins, and a missing key looks the same as an empty value.
std::string DecodedPng::Text(const std::string &key) const {
  for (const auto &[k, v] : text)
    if (k == key)
      return v;
  return "";
}

namespace {

// libpng requires that an error handler does not return; this one jumps back to the setjmp in
// ReadAll.
void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// The caller owns rows and out, so a jump out of libpng skips no destructor of theirs.
bool ReadAll(png_structp png, png_infop info, std::FILE *file, DecodedPng *out,
             std::vector<std::vector<png_byte>> *rows) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_init_io(png, file);
  png_read_info(png, info);
  out->width = static_cast<int>(png_get_image_width(png, info));
  out->height = static_cast<int>(png_get_image_height(png, info));
  out->depth = png_get_bit_depth(png, info);
  if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB)
    return false;
  rows->assign(static_cast<std::size_t>(out->height),
               std::vector<png_byte>(png_get_rowbytes(png, info)));
  for (auto &row : *rows)
    png_read_row(png, row.data(), nullptr);
  // Also reads the chunks behind the image data, so text stored there is found below.
  png_read_end(png, info);
  png_textp text = nullptr;
  int count = 0;
  png_get_text(png, info, &text, &count);
  // libpng gives the length of international text in itxt_length and leaves it 0 for the other
  // kinds, which use text_length.
  for (int i = 0; i < count; ++i)
    out->text.emplace_back(text[i].key, std::string(text[i].text, text[i].itxt_length
                                                                      ? text[i].itxt_length
                                                                      : text[i].text_length));
  return true;
}

} // namespace

DecodedPng DecodePng(const fs::path &path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file)
    throw std::runtime_error("cannot open " + path.string());
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, nullptr);
  png_infop info = png_create_info_struct(png);
  DecodedPng out;
  std::vector<std::vector<png_byte>> rows;
  const bool ok = ReadAll(png, info, file.get(), &out, &rows);
  // Comes before the throw so that both outcomes release the libpng structures.
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok)
    throw std::runtime_error("not an RGB PNG: " + path.string());
  for (const auto &row : rows) {
    // Three samples per pixel. At depth 16 the high byte comes first: 0x12, 0x34 gives 0x1234.
    // Samples of depth 8 stay 0 to 255, unscaled.
    for (int i = 0; i < out.width * 3; ++i)
      out.samples.push_back(out.depth == 8 ? row[static_cast<std::size_t>(i)]
                                           : static_cast<std::uint16_t>(row[2 * i] << 8 | row[2 * i + 1]));
  }
  return out;
}

} // namespace orbitshade::testing

// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Spawns one child, hands its output to the callbacks and turns its wait status into a ChildEnd.
// RunChild builds the argument and environment vectors, opens pipes when a callback wants output,
// and spawns. With capture, Drain then alternates between waitpid, give_up and poll; without it,
// Reap blocks until the child ends. Descriptors are closed through Close, whose -1 makes a second
// call do nothing.
extern char **environ;

namespace orbitshade {

namespace {

bool HasName(const std::vector<std::string> &environment, const std::string &setting) {
  // The '=' stays in the name: WINEDEBUG=-all is looked up as "WINEDEBUG=", so a variable with a
  // longer name does not match, and one set to nothing still counts as set.
  const std::string name = setting.substr(0, setting.find('=') + 1);
  for (const std::string &e : environment)
    if (e.rfind(name, 0) == 0)
      return true;
  return false;
}

std::vector<std::string> Environment(const ChildRequest &request) {
  std::vector<std::string> environment;
  for (char **e = environ; *e != nullptr; ++e)
    environment.emplace_back(*e);
  for (const std::string &setting : request.environment_defaults)
    if (!HasName(environment, setting))
      environment.push_back(setting);
  return environment;
}

std::vector<char *> Pointers(std::vector<std::string> &texts) {
  std::vector<char *> pointers;
  for (std::string &t : texts)
    pointers.push_back(t.data());
  // The null ends the vector for posix_spawn. The pointers lead into `texts`, which must stay
  // unchanged until the spawn.
  pointers.push_back(nullptr);
  return pointers;
}

void Close(int &fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

void Reap(pid_t pid, int &status) {
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void Record(int status, ChildEnd &end) {
  if (WIFSIGNALED(status))
    end.signal = WTERMSIG(status);
  else if (WIFEXITED(status))
    end.exit_code = WEXITSTATUS(status);
}

// Reads both streams until the child has ended and what it left in them is
// read, or give_up has a reason.
void Drain(const ChildRequest &request, pid_t pid, int out, int err, ChildEnd &end) {
  bool out_open = true, err_open = true, reaped = false;
  int status = 0;
  while (out_open || err_open) {
    // The exit is noted before polling: what the child itself wrote is in the pipes by then, so a
    // poll that finds nothing afterwards means it has all been read.
    if (!reaped)
      reaped = waitpid(pid, &status, WNOHANG) == pid;
    if (!reaped && request.give_up) {
      end.given_up = request.give_up();
      if (!end.given_up.empty()) {
        kill(pid, SIGKILL);
        break;
      }
    }
    // poll skips a negative descriptor, so a stream that has ended cannot keep waking the loop.
    pollfd fds[2] = {{out_open ? out : -1, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0}};
    // Once it has exited, only what is already in the pipes is read.
    const int ready = poll(fds, 2, reaped ? 0 : 100);
    if (ready < 0 && errno != EINTR)
      break;
    if (ready <= 0) {
      if (reaped && ready == 0)
        break;
      continue;
    }
    char buffer[4096];
    auto take = [&](int fd, short revents, bool &open, const std::function<void(std::string_view)> &to) {
      if (!open || !(revents & (POLLIN | POLLHUP | POLLERR)))
        return;
      // After a hangup this returns 0, which closes the stream. A stream without a callback is
      // read too, since a full pipe would stall the child.
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0)
        open = false;
      else if (to)
        to(std::string_view(buffer, static_cast<std::size_t>(n)));
    };
    take(out, fds[0].revents, out_open, request.on_output);
    take(err, fds[1].revents, err_open, request.on_errors);
  }
  // A killed child must be waited for as well, or it would remain as a zombie.
  if (!reaped)
    Reap(pid, status);
  if (end.given_up.empty())
    Record(status, end);
}

} // namespace

ChildEnd RunChild(const ChildRequest &request) {
  ChildEnd end;
  std::vector<std::string> argv_text = request.argv;
  std::vector<std::string> env_text = Environment(request);
  std::vector<char *> argv = Pointers(argv_text);
  std::vector<char *> envp = Pointers(env_text);
  const bool capture = request.on_output || request.on_errors;

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (capture && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)) {
    end.spawn_error = errno;
    for (int *fd : {&out[0], &out[1], &err[0], &err[1]})
      Close(*fd);
    return end;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 lack close-on-exec, so 1 and 2 survive the exec while the pipes' own
    // descriptors close.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (request.unblock_signals) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = -1;
  // posix_spawn does not search the PATH, so this has to be a usable path.
  const char *program = request.program.empty() ? argv[0] : request.program.c_str();
  const int spawned = posix_spawn(&pid, program, &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, reading could never reach the end of the stream.
  Close(out[1]);
  Close(err[1]);
  if (spawned != 0) {
    end.spawn_error = spawned;
  } else if (capture) {
    Drain(request, pid, out[0], err[0], end);
  } else {
    int status = 0;
    Reap(pid, status);
    Record(status, end);
  }
  Close(out[0]);
  Close(err[0]);
  return end;
}

} // namespace orbitshade

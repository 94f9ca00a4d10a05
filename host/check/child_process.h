// SPDX-License-Identifier: MIT
// Starting another program: the checker of a plug-in's target, ffmpeg for
// an animation. One way for all of them: posix_spawn with an argument
// vector, never a shell, and the child reaped whatever happens.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orbitshade {

struct ChildRequest {
  std::vector<std::string> argv;
  std::string program; // the file run; empty: argv[0]
  // NAME=VALUE, each set unless this process's environment has NAME.
  std::vector<std::string> environment_defaults;
  // The child starts with no signal blocked, whatever this thread blocks.
  bool unblock_signals = false;
  // With either, the child reads /dev/null and its streams come here, in
  // chunks as they arrive; without, it shares this process's streams.
  std::function<void(std::string_view)> on_output;
  std::function<void(std::string_view)> on_errors;
  // Asked while captured output is awaited: a reason kills the child.
  std::function<std::string()> give_up;
};

struct ChildEnd {
  int spawn_error = 0;  // errno when it could not be started
  int exit_code = -1;   // when it exited
  int signal = 0;       // when a signal ended it
  std::string given_up; // give_up's reason, when it was killed for it
};

// Runs the child to its end. With captured streams, the child's own end,
// not its streams' end, ends the run: a program it started (a wineserver)
// may keep them open after it is gone.
ChildEnd RunChild(const ChildRequest &request);

} // namespace orbitshade

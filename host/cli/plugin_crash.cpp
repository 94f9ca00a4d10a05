// SPDX-License-Identifier: MIT
#include "plugin_crash.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <ucontext.h>
#include <unistd.h>

#include "code_owners.h"
#include "exit_codes.h"
#include "output/output_file.h"

namespace orbitshade {

namespace {

// A line built without allocating: all a signal handler may do.
struct Line {
  // Not null-terminated: size alone marks the end. Add and Number stop at 511 characters, so the
  // last byte stays free for the newline Write may append.
  char text[512];
  std::size_t size = 0;
  Line &Add(const char *s) {
    while (s != nullptr && *s != '\0' && size + 1 < sizeof text)
      text[size++] = *s++;
    return *this;
  }
  // Digits come out lowest first and are then copied backwards: 31 in base 16 gives 'f', '1' and
  // is added as "1f". The do loop makes 0 print as "0".
  Line &Number(std::uintptr_t v, unsigned base = 10) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0 && n < 24);
    while (n > 0 && size + 1 < sizeof text)
      text[size++] = digits[--n];
    return *this;
  }
  void Write(int fd = 2) {
    if (size == 0 || text[size - 1] != '\n')
      text[size++] = '\n';
    // write may take only part of the text, so the rest is sent again; an error ends the attempt,
    // as there is nowhere to report it.
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = write(fd, text + done, size - done);
      if (n <= 0)
        break;
      done += static_cast<std::size_t>(n);
    }
  }
};

const char *SignalName(int sig) {
  switch (sig) {
  case SIGSEGV:
    return "SIGSEGV";
  case SIGFPE:
    return "SIGFPE";
  case SIGILL:
    return "SIGILL";
  case SIGBUS:
    return "SIGBUS";
  default:
    return "a signal";
  }
}

constexpr int kSignals[] = {SIGSEGV, SIGFPE, SIGILL, SIGBUS};
// Indexed by signal number; WatchPluginCrashes fills it and OnCrash restores from it.
struct sigaction g_previous[NSIG];
std::atomic<int> g_report_fd{-1};

void OnCrash(int sig, siginfo_t *, void *context) {
  // Comes before the lookup, so both endings, the plug-in's report and the program's own fault,
  // have the pending files removed.
  RemovePendingOutputs();
  const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
  const auto pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  const auto pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#else
  const std::uintptr_t pc = 0;
  (void)uc;
#endif
  // Workers running the same plug-in crash together: one says so.
  static std::atomic<bool> reported{false};
  code_owners::Site site;
  const bool plugin = code_owners::Lookup(pc, site);
  // The first thread gets false and goes on to report; later ones wait here until its _exit ends
  // the process.
  if (plugin && reported.exchange(true)) {
    for (;;)
      pause();
  }
  if (!plugin) {
    // Not a plug-in's code: the program's own fault, ended as it would have
    // been (by a sanitizer's handler, where there is one), once the
    // faulting instruction runs again.
    sigaction(sig, &g_previous[sig], nullptr);
    return;
  }
  Line line;
  line.Add("orbitshade: plug-in ").Add(site.plugin).Add(" crashed (").Add(SignalName(sig)).Add(")");
  if (site.routine != nullptr) {
    line.Add(" in ").Add(site.routine);
    if (site.offset != 0)
      line.Add(" (at +0x").Number(site.offset, 16).Add(")");
  } else {
    line.Add(" in its code");
  }
  if (site.method >= 0)
    line.Add(" of method ").Number(static_cast<std::uintptr_t>(site.method));
  line.Add("; no partial file is left (orbitshade check ").Add(site.plugin).Add(" finds such faults)");
  line.Write();
  if (const int fd = g_report_fd.load(); fd >= 0) {
    Line named;
    named.Add(site.plugin).Add("\t");
    // Write has just ended line with a newline; the loop stops one short of it, since named.Write
    // adds its own.
    for (std::size_t i = 0; i + 1 < line.size; ++i)
      if (named.size + 1 < sizeof named.text)
        named.text[named.size++] = line.text[i];
    named.Write(fd);
  }
  // Unlike exit, this runs no atexit handlers or static destructors, which could hang or fail on
  // the state the crash left.
  _exit(kExitPluginCrashed);
}

} // namespace

void ReportPluginCrashesTo(int fd) { g_report_fd.store(fd); }

void WatchPluginCrashes() {
  struct sigaction action {};
  action.sa_sigaction = OnCrash;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  // A second call would save OnCrash as its own predecessor, and a fault outside a plug-in would
  // then repeat forever.
  for (const int sig : kSignals)
    sigaction(sig, &action, &g_previous[sig]);
}

} // namespace orbitshade

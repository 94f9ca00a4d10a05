// SPDX-License-Identifier: MIT
#include "call_watch.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace orbitshade::check {

// Turns a plug-in call that crashes, aborts, exits or hangs into a failed result line on standard
// output. The checking thread leaves method, routine, iteration and orbit in g_context and raises
// g_in_call around a call; the fault handlers and the watchdog thread read both to word their
// report. Ordinary protocol lines go through Say under a mutex, while a fault report is built in a
// fixed buffer and written past stdio. StartWatch must run on the thread that will call the
// plug-in, because it marks that thread as the checking one.
CallContext g_context;
std::atomic<uint32_t> g_calls{0};
std::atomic<bool> g_in_call{false};
std::atomic<bool> g_tracing{false};
std::atomic<bool> g_slowed{false};

namespace {

thread_local bool t_checking_thread = false;
// Held for a whole line, so that the watchdog's "alive" cannot land in the middle of a result.
std::mutex g_say;
double g_limit_seconds = 2.0;
constexpr const char kPrefix[] = "@orbitshade-check ";

// A line built without allocating, for the crash handlers.
struct Line {
  char text[512];
  std::size_t size = 0;
  Line &Add(const char *s) {
    // Text that does not fit is dropped. Size stops at 510 of 512, which leaves room for the
    // newline that Write appends without a check of its own.
    while (*s != '\0' && size + 2 < sizeof text)
      text[size++] = *s++;
    return *this;
  }
  Line &Add(long long v) {
    char digits[24];
    int n = 0;
    const bool negative = v < 0;
    // Negating in unsigned arithmetic keeps the smallest long long defined, since its magnitude
    // does not fit the signed type.
    unsigned long long u = negative ? 0ull - static_cast<unsigned long long>(v) : v;
    // Digits come out lowest first: 305 is stored as 5, 0, 3 and read back from the end below.
    // Testing after the body gives 0 its one digit.
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (negative)
      Add("-");
    while (n > 0) {
      const char c[2] = {digits[--n], '\0'};
      Add(c);
    }
    return *this;
  }
  Line &Where() {
    Add(" on ").Add(g_context.orbit[0] != '\0' ? g_context.orbit : "no orbit");
    if (g_context.routine == Routine::kStep || g_context.routine == Routine::kFinish)
      Add(", iteration ").Add(static_cast<long long>(g_context.iteration));
    return *this;
  }
  Line &Result() {
    Add(kPrefix).Add("result ").Add(static_cast<long long>(g_context.method)).Add(" fail ");
    return *this;
  }
  void Write() {
    text[size++] = '\n';
#if defined(_WIN32)
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(size), &written, nullptr);
#else
    // write may take only part of the line, so the loop goes on from there; an error ends it, as a
    // fault handler has nowhere else to report.
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = write(1, text + done, size - done);
      if (n <= 0)
        break;
      done += static_cast<std::size_t>(n);
    }
#endif
  }
};

[[noreturn]] void EndNow(int code) {
#if defined(_WIN32)
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
  // Unlike exit, this runs no atexit handlers, so OnExit cannot add a second report.
  _exit(code);
}

void ReportFault(const char *what) {
  Line line;
  line.Result();
  if (g_in_call.load(std::memory_order_acquire))
    line.Add(RoutineName(g_context.routine)).Add(" ").Add(what).Where();
  else
    line.Add("the checker ").Add(what).Add(" outside the plug-in's routines (after a stray write?)");
  line.Write();
}

void Watchdog() {
  using Clock = std::chrono::steady_clock;
  uint32_t last_calls = g_calls.load(std::memory_order_relaxed);
  Clock::time_point since = Clock::now(), last_alive = since;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Clock::time_point now = Clock::now();
    const uint32_t calls = g_calls.load(std::memory_order_relaxed);
    // The clock restarts whenever the call count moved, no routine runs or stepping is on, so a
    // long row of short calls is not taken for one hang. With a 2 s limit and polls 20 ms apart, a
    // stuck call is reported shortly after 2 s.
    if (calls != last_calls || !g_in_call.load(std::memory_order_acquire) ||
        g_slowed.load(std::memory_order_acquire)) {
      last_calls = calls;
      since = now;
    } else if (std::chrono::duration<double>(now - since).count() > g_limit_seconds) {
      // EndNow does not return, so the lock is never released and no line from Say can follow this
      // verdict. Say itself would deadlock here, as it takes the same mutex.
      std::lock_guard<std::mutex> lock(g_say);
      char limit[32];
      std::snprintf(limit, sizeof limit, "%g", g_limit_seconds);
      Line line;
      line.Result().Add(RoutineName(g_context.routine)).Add(" did not return within ").Add(limit)
          .Add(" s").Where();
      line.Write();
      EndNow(4);
    }
    if (now - last_alive > std::chrono::milliseconds(500)) {
      last_alive = now;
      Say("alive");
    }
  }
}

void OnExit() {
  // exit() called inside a routine arrives here with g_in_call still set; a normal return from
  // main finds it clear and prints nothing.
  if (g_in_call.load(std::memory_order_acquire)) {
    std::fflush(stdout);
    ReportFault("called exit()");
  }
}

#if defined(_WIN32)

const char *ExceptionText(DWORD code) {
  switch (code) {
  case EXCEPTION_ACCESS_VIOLATION:
    return "crashed (access violation)";
  case EXCEPTION_ILLEGAL_INSTRUCTION:
    return "crashed (illegal instruction)";
  case EXCEPTION_STACK_OVERFLOW:
    return "crashed (stack overflow)";
  case EXCEPTION_INT_DIVIDE_BY_ZERO:
    return "crashed (integer division by zero)";
  case EXCEPTION_PRIV_INSTRUCTION:
    return "crashed (privileged instruction)";
  case EXCEPTION_DATATYPE_MISALIGNMENT:
    return "crashed (misaligned access)";
  default:
    return "crashed (unhandled exception)";
  }
}

LONG WINAPI OnException(EXCEPTION_POINTERS *info) {
  ReportFault(ExceptionText(info->ExceptionRecord->ExceptionCode));
  EndNow(3);
}

void OnAbort(int) {
  ReportFault("called abort()");
  EndNow(3);
}

void InstallHandlers() {
  // Keeps a newline one byte in stdio output too, as it is in the lines WriteFile sends.
  _setmode(_fileno(stdout), _O_BINARY);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(OnException);
  std::signal(SIGABRT, OnAbort);
}

#else

const char *SignalText(int sig) {
  switch (sig) {
  case SIGSEGV:
    return "crashed (SIGSEGV)";
  case SIGBUS:
    return "crashed (SIGBUS)";
  case SIGILL:
    return "crashed (SIGILL)";
  case SIGFPE:
    return "crashed (SIGFPE)";
  case SIGABRT:
    return "called abort() (SIGABRT)";
  case SIGTRAP:
    return "crashed (SIGTRAP)";
  default:
    return "crashed";
  }
}

void OnSignal(int sig) {
  ReportFault(SignalText(sig));
  EndNow(3);
}

void InstallHandlers() {
  // Its own stack, so that a plug-in that overflows its stack is reported.
  static char alternate[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternate;
  stack.ss_size = sizeof alternate;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP})
    sigaction(sig, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

#endif

} // namespace

const char *RoutineName(Routine routine) {
  switch (routine) {
  case Routine::kBind:
    return "bind";
  case Routine::kBegin:
    return "begin";
  case Routine::kStep:
    return "step";
  case Routine::kFinish:
    return "finish";
  case Routine::kNone:
    break;
  }
  // Also reached by a value outside the enum, so a report built after a stray write still gets a
  // name.
  return "the checker";
}

bool IsCheckingThread() { return t_checking_thread; }

void Say(const std::string &line) {
  std::lock_guard<std::mutex> lock(g_say);
  std::fputs(kPrefix, stdout);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void SayResult(int method, const char *result, const std::string &detail) {
  // A line break in the detail would split one result into two protocol lines, so "a\nb" goes out
  // as "a b".
  std::string clean = detail;
  for (char &c : clean)
    if (c == '\n' || c == '\r')
      c = ' ';
  Say("result " + std::to_string(method) + " " + result + " " + clean);
}

void StartWatch(double limit_seconds) {
  t_checking_thread = true;
  g_limit_seconds = limit_seconds;
  InstallHandlers();
  std::atexit(OnExit);
  std::thread(Watchdog).detach();
}

void SetOrbit(const std::string &description) {
  // Cuts at 119 bytes plus the terminator. A fixed array lets the fault handlers read the name
  // without touching the heap.
  const std::size_t n = std::min(description.size(), sizeof g_context.orbit - 1);
  std::memcpy(g_context.orbit, description.data(), n);
  g_context.orbit[n] = '\0';
}

void SetMethod(int method) { g_context.method = method; }

} // namespace orbitshade::check

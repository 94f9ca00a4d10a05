// SPDX-License-Identifier: MIT
#include "x87_watch.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "plugin_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <ucontext.h>
#endif

namespace orbitshade::check {

#if defined(__i386__) || defined(__x86_64__)

namespace {

constexpr unsigned kTrapFlag = 0x100;
// A few orbits of any ordinary routine; a slower one runs on unstepped
// from here, under the time limit again.
constexpr long kMostSteps = 400'000;
constexpr int kMostHits = 4096;

struct Hit {
  std::uintptr_t address;
  Routine routine;
  unsigned char opcode, modrm;
};

// Written by the trap handler only, on the checking thread.
Hit g_hits[kMostHits];
volatile int g_hit_count = 0;
volatile long g_steps = 0;
volatile bool g_stepping = false;

// The instruction about to run at `ip`: recorded when it is an x87 one.
void Look(std::uintptr_t ip) {
  const auto *code = reinterpret_cast<const unsigned char *>(ip);
  int i = 0;
  for (; i < 4; ++i) {
    const unsigned char b = code[i];
    const bool prefix = b == 0x66 || b == 0x67 || b == 0xF2 || b == 0xF3 || b == 0xF0 ||
                        b == 0x2E || b == 0x36 || b == 0x3E || b == 0x26 || b == 0x64 || b == 0x65;
#if defined(__x86_64__)
    if (!prefix && (b & 0xF0) != 0x40)
      break;
#else
    if (!prefix)
      break;
#endif
  }
  const unsigned char op = code[i];
  if (op < 0xD8 || op > 0xDF || g_hit_count >= kMostHits)
    return;
  for (int h = 0; h < g_hit_count; ++h)
    if (g_hits[h].address == ip)
      return;
  g_hits[g_hit_count] = {ip, g_context.routine, op, code[i + 1]};
  g_hit_count = g_hit_count + 1;
}

// A system call would enter the kernel with the trap flag set: a thread it
// starts inherits the flag with its signals blocked, and dies of the trap.
// What a routine runs after one goes unstepped (and fails `resources`).
bool SystemCall(std::uintptr_t ip) {
  const auto *code = reinterpret_cast<const unsigned char *>(ip);
  return (code[0] == 0x0F && (code[1] == 0x05 || code[1] == 0x34)) || (code[0] == 0xCD && code[1] == 0x80);
}

// Whether to keep stepping after this trap.
bool Trap(std::uintptr_t ip) {
  g_steps = g_steps + 1;
  if (!g_stepping || g_steps > kMostSteps || SystemCall(ip)) {
    g_stepping = false;
    g_slowed.store(false, std::memory_order_release);
    return false;
  }
  Look(ip);
  return true;
}

#if defined(_WIN32)

LONG CALLBACK OnStep(EXCEPTION_POINTERS *info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_SINGLE_STEP)
    return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT *c = info->ContextRecord;
  if (Trap(static_cast<std::uintptr_t>(c->Eip)))
    c->EFlags |= kTrapFlag;
  else
    c->EFlags &= ~kTrapFlag;
  return EXCEPTION_CONTINUE_EXECUTION;
}

#else

void OnTrap(int, siginfo_t *, void *context) {
  auto *uc = static_cast<ucontext_t *>(context);
#if defined(__x86_64__)
  const auto ip = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#else
  const auto ip = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#endif
  if (Trap(ip))
    uc->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
  else
    uc->uc_mcontext.gregs[REG_EFL] &= ~static_cast<greg_t>(kTrapFlag);
}

#endif

// Sets the trap flag: from the instruction after next, every instruction traps.
__attribute__((noinline)) void StartStepping() {
#if defined(__x86_64__)
  // Below the red zone, which pushf would otherwise overwrite.
  asm volatile("lea -128(%%rsp), %%rsp\n\tpushfq\n\torq $0x100, (%%rsp)\n\tpopfq\n\t"
               "lea 128(%%rsp), %%rsp" ::: "memory");
#else
  asm volatile("pushfl\n\torl $0x100, (%%esp)\n\tpopfl" ::: "memory");
#endif
}

const char *const kArithmetic[8] = {"fadd", "fmul", "fcom", "fcomp", "fsub", "fsubr", "fdiv", "fdivr"};
const char *const kIntegerArithmetic[8] = {"fiadd", "fimul", "ficom", "ficomp",
                                           "fisub", "fisubr", "fidiv", "fidivr"};
const char *const kFunctions[16] = {"f2xm1",   "fyl2x",   "fptan",  "fpatan", "fxtract", "fprem1",
                                    nullptr,   nullptr,   "fprem",  "fyl2xp1", "fsqrt",  "fsincos",
                                    "frndint", "fscale",  "fsin",   "fcos"};

// What an x87 instruction is: its name when it rounds a result, nullptr
// when it is exact: loads, stores, fxch, constants, control words, and
// fabs, fchs and the comparisons, which a 32-bit SSE2 build also runs on
// the values C library functions return in st(0).
const char *ArithmeticName(unsigned char op, unsigned char modrm) {
  const bool reg = modrm >= 0xC0;
  const int r = (modrm >> 3) & 7;
  const bool compare = r == 2 || r == 3;
  switch (op) {
  case 0xD8:
  case 0xDC:
    return compare ? nullptr : kArithmetic[r];
  case 0xDE:
  case 0xDA:
    if (reg)
      return op == 0xDE && !compare ? kArithmetic[r] : nullptr; // DA: fcmov, fucompp
    return compare ? nullptr : kIntegerArithmetic[r];
  case 0xD9:
    return reg && modrm >= 0xF0 ? kFunctions[modrm - 0xF0] : nullptr;
  default:
    return nullptr;
  }
}

} // namespace

bool X87WatchAvailable() { return true; }

std::vector<X87Instruction> WatchX87(const PluginLibrary &library, const std::function<void()> &body) {
  g_hit_count = 0;
  g_steps = 0;
#if defined(_WIN32)
  void *handler = AddVectoredExceptionHandler(1, OnStep);
#else
  struct sigaction action {}, previous {};
  action.sa_sigaction = OnTrap;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTRAP, &action, &previous);
#endif
  g_stepping = true;
  g_slowed.store(true, std::memory_order_release);
  StartStepping();
  body();
  g_stepping = false;
  g_slowed.store(false, std::memory_order_release);
  // The next trap clears the flag; these instructions give it the chance.
  asm volatile("nop\n\tnop" ::: "memory");
#if defined(_WIN32)
  RemoveVectoredExceptionHandler(handler);
#else
  sigaction(SIGTRAP, &previous, nullptr);
#endif
  std::vector<X87Instruction> found;
  for (int h = 0; h < g_hit_count; ++h) {
    const Hit &hit = g_hits[h];
    const auto *address = reinterpret_cast<const void *>(hit.address);
    if (!library.OwnsCode(address))
      continue;
    const char *name = ArithmeticName(hit.opcode, hit.modrm);
    found.push_back({address, hit.routine, name != nullptr, name != nullptr ? name : "fld/fst"});
  }
  return found;
}

#else

bool X87WatchAvailable() { return false; }

std::vector<X87Instruction> WatchX87(const PluginLibrary &, const std::function<void()> &body) {
  body();
  return {};
}

#endif

} // namespace orbitshade::check

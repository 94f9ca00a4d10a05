// SPDX-License-Identifier: MIT
#include "call_trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "plugin_library.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#endif

// Keeps a small fixed log of the allocation, file and thread calls a plug-in makes, and on Windows
// also installs the hooks that feed it. There, TraceLibrary points matching slots of the plug-in's
// import table at the hooks; a hook hands its name and argument to orbitshade_trace_record and
// then calls the address the slot held before. The recorder drops a call unless it passes the
// tracing, in-call and thread tests. Readers ask TracedCount for the number of entries and fetch
// them by index, and ClearTrace empties the log by resetting its counter.
extern "C" volatile int orbitshade_trace_on;
#if defined(_WIN32) || !defined(ORBITSHADE_TRACE_INTERPOSED)
// Without the ELF interposer the flag lives here.
extern "C" {
volatile int orbitshade_trace_on = 0;
}
#endif

namespace orbitshade::check {
namespace {

// The storage is fixed because the recorder runs inside malloc and its relatives, where growing a
// container would allocate and so enter the hooks again.
constexpr int kMaxTraced = 32;
TracedCall g_traced[kMaxTraced];
// Counts the calls that asked for a slot, so it can pass kMaxTraced; the surplus calls are not
// stored.
std::atomic<int> g_traced_count{0};

} // namespace

// Both flags have to change together. The plain int lets the C wrappers skip the recorder cheaply,
// and g_tracing is what the recorder itself tests; with only one of them set, calls made through
// those wrappers are not logged.
void SetTracing(bool on) {
  g_tracing.store(on, std::memory_order_release);
  orbitshade_trace_on = on ? 1 : 0;
}

// Clamped because the counter goes on past the array: after 40 calls it holds 40 and this returns
// 32.
int TracedCount() { return std::min(g_traced_count.load(), kMaxTraced); }
// Has no range check, so the index must be from 0 to TracedCount() - 1. The reference points into
// the static log, and its entry is overwritten by calls recorded after ClearTrace.
const TracedCall &TracedAt(int index) { return g_traced[index]; }
void ClearTrace() { g_traced_count.store(0); }

} // namespace orbitshade::check

// Stores the function pointer without copying the name, so it must outlive the log; the hooks pass
// string literals. A non-null text takes precedence over number.
extern "C" void orbitshade_trace_record(const char *function, const char *text,
                                        unsigned long long number) {
  using namespace orbitshade::check;
  // The thread test keeps out calls that another thread, such as the watchdog, makes while a
  // routine happens to be running.
  if (!g_tracing.load(std::memory_order_acquire) || !g_in_call.load(std::memory_order_acquire) ||
      !IsCheckingThread())
    return;
  // Taking the slot with one atomic step gives each caller its own entry, even before it is known
  // whether the slot is inside the array.
  const int slot = g_traced_count.fetch_add(1);
  if (slot >= kMaxTraced)
    return;
  TracedCall &call = g_traced[slot];
  call.function = function;
  call.routine = g_context.routine;
  if (text != nullptr) {
    std::size_t n = 0;
    call.argument[n++] = '"';
    // The two spare bytes are for the closing quote and the terminator: with 72 bytes, at most 69
    // characters of the path are kept. Bytes outside printable ASCII become '?', so a two-byte
    // UTF-8 letter shows as two of them and a newline cannot split a report.
    for (; *text != '\0' && n + 2 < sizeof call.argument; ++text)
      call.argument[n++] = (*text >= 0x20 && *text < 0x7f) ? *text : '?';
    call.argument[n++] = '"';
    call.argument[n] = '\0';
  } else if (number != 0) {
    std::snprintf(call.argument, sizeof call.argument, "%llu bytes", number);
  } else {
    // A size of zero counts as no argument, so malloc(0) is logged as bare as free.
    call.argument[0] = '\0';
  }
}

namespace orbitshade::check {

#if defined(_WIN32)

namespace {

// One hook per imported function: it records the call and forwards it to
// what the import table held.
#define ORBITSHADE_HOOK(conv, name, ret, params, args, text, number)                              \
  using name##_type = ret(conv *) params;                                                         \
  name##_type g_real_##name = nullptr;                                                            \
  ret conv Hook_##name params {                                                                   \
    orbitshade_trace_record(#name, text, number);                                                 \
    return g_real_##name args;                                                                    \
  }

// The last two macro arguments are what gets logged: a text or a byte count. _strdup logs the
// length plus the terminator, so "abc" gives 4 bytes; wide paths get a fixed phrase because the
// recorder takes narrow text.
ORBITSHADE_HOOK(__cdecl, malloc, void *, (size_t n), (n), nullptr, n)
ORBITSHADE_HOOK(__cdecl, calloc, void *, (size_t a, size_t b), (a, b), nullptr,
                static_cast<unsigned long long>(a) * b)
ORBITSHADE_HOOK(__cdecl, realloc, void *, (void *p, size_t n), (p, n), nullptr, n)
ORBITSHADE_HOOK(__cdecl, free, void, (void *p), (p), nullptr, 0)
ORBITSHADE_HOOK(__cdecl, _aligned_malloc, void *, (size_t n, size_t a), (n, a), nullptr, n)
ORBITSHADE_HOOK(__cdecl, _strdup, char *, (const char *s), (s), nullptr, std::strlen(s) + 1)
ORBITSHADE_HOOK(__cdecl, strdup, char *, (const char *s), (s), nullptr, std::strlen(s) + 1)
ORBITSHADE_HOOK(__cdecl, fopen, FILE *, (const char *p, const char *m), (p, m), p, 0)
ORBITSHADE_HOOK(__cdecl, _wfopen, FILE *, (const wchar_t *p, const wchar_t *m), (p, m),
                "(a wide path)", 0)
ORBITSHADE_HOOK(__cdecl, freopen, FILE *, (const char *p, const char *m, FILE *f), (p, m, f), p,
                0)
ORBITSHADE_HOOK(__cdecl, _open, int, (const char *p, int f, int m), (p, f, m), p, 0)
ORBITSHADE_HOOK(__cdecl, _wopen, int, (const wchar_t *p, int f, int m), (p, f, m),
                "(a wide path)", 0)
ORBITSHADE_HOOK(__cdecl, _beginthread, uintptr_t, (void(__cdecl * s)(void *), unsigned k, void *a),
                (s, k, a), nullptr, 0)
ORBITSHADE_HOOK(__cdecl, _beginthreadex, uintptr_t,
                (void *sec, unsigned k, unsigned(__stdcall *s)(void *), void *a, unsigned fl,
                 unsigned *id),
                (sec, k, s, a, fl, id), nullptr, 0)
ORBITSHADE_HOOK(WINAPI, HeapAlloc, LPVOID, (HANDLE h, DWORD f, SIZE_T n), (h, f, n), nullptr, n)
ORBITSHADE_HOOK(WINAPI, HeapReAlloc, LPVOID, (HANDLE h, DWORD f, LPVOID p, SIZE_T n),
                (h, f, p, n), nullptr, n)
ORBITSHADE_HOOK(WINAPI, HeapFree, BOOL, (HANDLE h, DWORD f, LPVOID p), (h, f, p), nullptr, 0)
ORBITSHADE_HOOK(WINAPI, GlobalAlloc, HGLOBAL, (UINT f, SIZE_T n), (f, n), nullptr, n)
ORBITSHADE_HOOK(WINAPI, LocalAlloc, HLOCAL, (UINT f, SIZE_T n), (f, n), nullptr, n)
ORBITSHADE_HOOK(WINAPI, VirtualAlloc, LPVOID, (LPVOID a, SIZE_T n, DWORD t, DWORD p),
                (a, n, t, p), nullptr, n)
ORBITSHADE_HOOK(WINAPI, CreateFileA, HANDLE,
                (LPCSTR p, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD c, DWORD f, HANDLE t),
                (p, a, s, sa, c, f, t), p, 0)
ORBITSHADE_HOOK(WINAPI, CreateFileW, HANDLE,
                (LPCWSTR p, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD c, DWORD f, HANDLE t),
                (p, a, s, sa, c, f, t), "(a wide path)", 0)
ORBITSHADE_HOOK(WINAPI, CreateThread, HANDLE,
                (LPSECURITY_ATTRIBUTES sa, SIZE_T k, LPTHREAD_START_ROUTINE s, LPVOID a, DWORD f,
                 LPDWORD id),
                (sa, k, s, a, f, id), nullptr, 0)
ORBITSHADE_HOOK(WINAPI, MapViewOfFile, LPVOID, (HANDLE m, DWORD a, DWORD hi, DWORD lo, SIZE_T n),
                (m, a, hi, lo, n), nullptr, n)

#undef ORBITSHADE_HOOK

struct HookEntry {
  // Compared with strcmp against the import's name, so spelling and case must match exactly.
  const char *name;
  void *hook;
  // Address of the hook's g_real_ pointer, which lets TraceLibrary fill it in through the table.
  void **real;
};

#define ORBITSHADE_ENTRY(name)                                                                    \
  HookEntry{#name, reinterpret_cast<void *>(&Hook_##name), reinterpret_cast<void **>(&g_real_##name)}

// A hook takes effect only when listed here, since TraceLibrary searches nothing else.
const HookEntry kHooks[] = {
    ORBITSHADE_ENTRY(malloc),      ORBITSHADE_ENTRY(calloc),         ORBITSHADE_ENTRY(realloc),
    ORBITSHADE_ENTRY(free),        ORBITSHADE_ENTRY(_aligned_malloc), ORBITSHADE_ENTRY(_strdup),
    ORBITSHADE_ENTRY(strdup),      ORBITSHADE_ENTRY(fopen),          ORBITSHADE_ENTRY(_wfopen),
    ORBITSHADE_ENTRY(freopen),     ORBITSHADE_ENTRY(_open),          ORBITSHADE_ENTRY(_wopen),
    ORBITSHADE_ENTRY(_beginthread), ORBITSHADE_ENTRY(_beginthreadex), ORBITSHADE_ENTRY(HeapAlloc),
    ORBITSHADE_ENTRY(HeapReAlloc), ORBITSHADE_ENTRY(HeapFree),       ORBITSHADE_ENTRY(GlobalAlloc),
    ORBITSHADE_ENTRY(LocalAlloc),  ORBITSHADE_ENTRY(VirtualAlloc),   ORBITSHADE_ENTRY(CreateFileA),
    ORBITSHADE_ENTRY(CreateFileW), ORBITSHADE_ENTRY(CreateThread),   ORBITSHADE_ENTRY(MapViewOfFile),
};

#undef ORBITSHADE_ENTRY

} // namespace

bool TraceAvailable() { return true; }
const char *TraceUnavailableReason() { return ""; }

// Finds the module from the address of its method table, so that table must lie inside the
// library's own image. With no methods there is no address to start from, and nothing is hooked.
void TraceLibrary(const PluginLibrary &library) {
  MEMORY_BASIC_INFORMATION where{};
  if (library.methods().empty() ||
      VirtualQuery(library.methods().data(), &where, sizeof where) == 0)
    return;
  // For a mapped image the allocation base is where the module starts, which is what the header's
  // relative addresses are added to.
  auto *base = static_cast<unsigned char *>(where.AllocationBase);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0)
    return;
  // The descriptor array carries no count; an entry with a zero Name ends it.
  for (auto *d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
       d->Name != 0; ++d) {
    if (d->OriginalFirstThunk == 0)
      continue; // no names beside the bound addresses
    const auto *names = reinterpret_cast<const IMAGE_THUNK_DATA *>(base + d->OriginalFirstThunk);
    auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk);
    // The two arrays run in parallel: the loader has overwritten the slots with addresses, so the
    // name of each slot has to be read from the other one.
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal has no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
        continue;
      const auto *by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
      const char *name = reinterpret_cast<const char *>(by_name->Name);
      for (const HookEntry &h : kHooks) {
        if (std::strcmp(name, h.name) != 0)
          continue;
        void *current = reinterpret_cast<void *>(slots->u1.Function);
        // The slot is already hooked, as on a second pass over the same library. Saving the hook
        // as the real function would make it call itself without end.
        if (current == h.hook)
          break;
        // The real address is saved before the slot is redirected, so a hook has somewhere to
        // forward to from its first call.
        if (*h.real == nullptr)
          *h.real = current;
        else if (*h.real != current)
          break; // the same name from another library: left alone
        DWORD old = 0;
        // Import slots are commonly read-only once loaded, so this one is opened for the write and
        // then given its old protection back. If it can't be opened, the slot keeps its address
        // and goes untraced.
        if (VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) {
          slots->u1.Function = reinterpret_cast<ULONG_PTR>(h.hook);
          VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
        }
        break;
      }
    }
  }
}

#elif defined(ORBITSHADE_TRACE_INTERPOSED)

bool TraceAvailable() { return true; }
const char *TraceUnavailableReason() { return ""; }
void TraceLibrary(const PluginLibrary &) {}

#else

// This build has neither hooks nor wrappers feeding the recorder, so the log stays empty even with
// tracing switched on.
bool TraceAvailable() { return false; }
const char *TraceUnavailableReason() {
  return "not traced in a sanitizer build, whose runtime owns malloc";
}
void TraceLibrary(const PluginLibrary &) {}

#endif

} // namespace orbitshade::check

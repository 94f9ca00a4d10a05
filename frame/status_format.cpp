// SPDX-License-Identifier: MIT
#include "status_format.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace orbitshade {

#if defined(_WIN32)

void FormatStatus(char *out, const char *text) {
  // The text is a constant of ours with no directives; wsprintfA copies it.
  (void)wsprintfA(out, text);
}

#else

namespace {

// wsprintfA's contract for a format without arguments: "%%" yields "%",
// everything else is copied, output capped at 1024 bytes with terminator.
int FormatNoArgs(char *out, const char *format) {
  constexpr int kMaxOutput = 1024;
  int n = 0;
  for (const char *p = format; *p != '\0' && n < kMaxOutput - 1; ++p) {
    if (p[0] == '%' && p[1] == '%')
      ++p;
    out[n++] = *p;
  }
  out[n] = '\0';
  return n;
}

} // namespace

void FormatStatus(char *out, const char *text) { (void)FormatNoArgs(out, text); }

#endif

} // namespace orbitshade

// SPDX-License-Identifier: MIT
// libpng reports errors by longjmp: these handlers keep the message, per
// thread, for the exception thrown once the setjmp frame is left, and drop
// warnings. Internal to the PNG writer and reader.
#pragma once

#include <cstdio>

#include <png.h>

namespace orbitshade::png_errors {

inline thread_local char tl_message[256];

inline void OnError(png_structp png, png_const_charp message) {
  std::snprintf(tl_message, sizeof tl_message, "%s", message);
  png_longjmp(png, 1);
}

inline void OnWarning(png_structp, png_const_charp) {}

// The last error's message on this thread.
inline const char *Message() { return tl_message; }

} // namespace orbitshade::png_errors

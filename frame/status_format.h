// SPDX-License-Identifier: MIT
// The one formatting call of the libraries. On Windows it is USER32's
// wsprintfA; elsewhere a function of ours with the same contract for what
// the libraries pass it: a constant text as the format, no directives.
#pragma once

namespace orbitshade {

// Formats `text` into `out` (at most 1024 bytes with the terminator, as
// wsprintfA). The result of the call is ignored by design: nothing on the
// load path may fail.
void FormatStatus(char *out, const char *text);

} // namespace orbitshade

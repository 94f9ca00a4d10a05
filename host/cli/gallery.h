// SPDX-License-Identifier: MIT
// orbitshade gallery: every method of every plug-in on a default view, and
// an index page.
#pragma once

#include <string>


namespace orbitshade {

// Text made safe to place in HTML.
std::string HtmlEscape(const std::string &text);

} // namespace orbitshade

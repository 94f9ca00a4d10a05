// SPDX-License-Identifier: MIT
// orbitshade gallery: every method of every plug-in on a default view, and
// an index page.
#pragma once

#include <string>

#include "description/parameters.h"

namespace orbitshade {

// The view a library's methods are shown with in the gallery.
RenderParameters GalleryView(const std::string &library, int row);

// Text made safe to place in HTML.
std::string HtmlEscape(const std::string &text);

} // namespace orbitshade

// SPDX-License-Identifier: MIT
// Every method of every plug-in on a default view, and an index page.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "render_params.h"

namespace orbitshade {

struct GalleryOptions {
  std::filesystem::path output = "gallery";
  std::filesystem::path plugin_dir; // empty: beside the executable, then installed
  int width = 480;
  int height = 360;
  int supersample = 2;
  int threads = 0;
  bool quiet = false;
  std::string progress = "auto";
};

// The view a library's methods are shown with in the gallery.
RenderParams GalleryView(const std::string &library, int row);

// Renders the gallery into options.output; returns the number of pictures.
// Throws CommandError.
int RunGallery(const GalleryOptions &options);

// Text made safe to place in HTML.
std::string HtmlEscape(const std::string &text);

} // namespace orbitshade

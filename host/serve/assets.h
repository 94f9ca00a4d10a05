// SPDX-License-Identifier: MIT
// The page and its scripts, compiled into the binary at build time: the
// server never reads a file to answer a request.
#pragma once

#include <cstddef>

namespace orbitshade::serve {

struct Asset {
  const char *path; // as requested
  const char *type; // Content-Type
  const unsigned char *data;
  std::size_t size;
  // The same bytes gzip-compressed at build time, for clients that take
  // them: compressing on each request would cost the page's first screen.
  const unsigned char *gzip;
  std::size_t gzip_size;
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

} // namespace orbitshade::serve

// SPDX-License-Identifier: MIT
// Reading an RGB PNG row by row, with its text chunks, without holding more
// than a row of it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <png.h>

namespace orbitshade {

class PngReader {
public:
  // Reads the header and the text before the pixels. Throws RenderError
  // (bad input file) naming the path.
  explicit PngReader(const std::string &path);
  ~PngReader();
  PngReader(const PngReader &) = delete;
  PngReader &operator=(const PngReader &) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  int depth() const { return depth_; }
  bool rgb() const { return rgb_; } // 8 or 16-bit RGB, not interlaced
  const std::vector<std::pair<std::string, std::string>> &text() const { return text_; }
  // The last text of `keyword`, as every reader of a picture's text takes it.
  const std::string *Text(const std::string &keyword) const;

  // The next row, width * 3 samples, 16-bit ones big-endian as PNG stores
  // them. Throws RenderError (bad input file).
  void ReadRow(std::uint8_t *row);

private:
  std::string path_;
  std::FILE *file_ = nullptr;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  int width_ = 0, height_ = 0, depth_ = 0;
  bool rgb_ = false;
  std::vector<std::pair<std::string, std::string>> text_;
};

} // namespace orbitshade

// SPDX-License-Identifier: MIT
// PNG output, row by row, with text chunks; and reading a picture's text.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <png.h>

namespace orbitshade {

// The text chunk that carries a picture's render parameters.
inline constexpr const char kParamsKeyword[] = "orbitshade-params";

// Streams an RGB picture of 8 or 16 bits per channel into an open file.
class PngWriter {
public:
  using Text = std::vector<std::pair<std::string, std::string>>;

  // Throws RenderError (output error) on any libpng failure.
  PngWriter(std::FILE *file, int width, int height, int depth, const Text &text);
  ~PngWriter();
  PngWriter(const PngWriter &) = delete;
  PngWriter &operator=(const PngWriter &) = delete;

  // One row of width * 3 samples, big-endian for 16 bits as PNG stores them.
  void WriteRow(const std::uint8_t *row);
  void Finish();

private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

bool IsPngFile(const std::string &path);

// The text of `keyword` in a PNG file, if it has one.
std::optional<std::string> ReadPngText(const std::string &path, const std::string &keyword);

} // namespace orbitshade

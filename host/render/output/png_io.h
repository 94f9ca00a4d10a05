// SPDX-License-Identifier: MIT
// PNG output, row by row, with text chunks; and reading a picture's text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbitshade {

// The text chunk that carries a picture's render parameters.
inline constexpr const char kParamsKeyword[] = "orbitshade-params";

// Where a PNG's bytes go, in order. Throws RenderError (output) on failure.
using PngBytes = std::function<void(const std::uint8_t *, std::size_t)>;

struct PngOptions {
  // Rows filtered and deflated together; 0 for BandRowsFor(width, depth).
  // The file's bytes depend on it, and on nothing else but the picture.
  int band_rows = 0;
  // Threads that deflate bands side by side; 0 for a few, by the cores.
  int threads = 0;
};

// Streams an RGB picture of 8 or 16 bits per channel. Bands of rows are
// deflated in parallel, each into a run of deflate blocks that ends on a
// byte boundary, so that together they make one zlib stream; the bytes are
// the same for any number of threads.
class PngWriter {
public:
  using Text = std::vector<std::pair<std::string, std::string>>;

  // Throws RenderError (output) when the header cannot be written.
  PngWriter(std::FILE *file, int width, int height, int depth, const Text &text,
            const PngOptions &options = {});
  PngWriter(PngBytes out, int width, int height, int depth, const Text &text,
            const PngOptions &options = {});
  ~PngWriter();
  PngWriter(const PngWriter &) = delete;
  PngWriter &operator=(const PngWriter &) = delete;

  // One row of width * 3 samples, big-endian for 16 bits as PNG stores them.
  // Throws RenderError (output), also for a band an earlier row began.
  void WriteRow(const std::uint8_t *row);
  // Row y: in order, or the EarlyRows() last rows first, in order, and then
  // the others in order. The bytes are the same either way. Throws
  // RenderError (output), also for a row out of either order.
  void WriteRow(int y, const std::uint8_t *row);
  // How many of the last rows the writer takes before the others, so that
  // the last band is deflated while the rest is rendered; 0 where it would
  // gain nothing.
  int EarlyRows() const;
  // Writes what is left once every row is in. Throws RenderError (output).
  void Finish();

  // The band of a picture this wide and deep: about a quarter megabyte of
  // rows, so that a band in flight costs little and a picture has many.
  static int BandRowsFor(int width, int depth);

private:
  class Bands;
  std::unique_ptr<Bands> bands_;
};

bool IsPngFile(const std::string &path);

// The text of `keyword` in a PNG file, if it has one. Only the chunks
// before the image data are read; a damaged or truncated file has none.
std::optional<std::string> ReadPngText(const std::string &path, const std::string &keyword);
// The same for a whole PNG file already in memory.
std::optional<std::string> ReadPngTextFromMemory(std::string_view bytes, const std::string &keyword);

} // namespace orbitshade

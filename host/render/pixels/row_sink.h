// SPDX-License-Identifier: MIT
// Where rendered rows go. A job hands its rows to a sink in order, on the
// thread that runs the job; the sink writes them to a file, keeps them in
// memory, or passes them on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pixels/orbit_outputs.h"
#include "pixels/pixel_rect.h"

namespace orbitshade {

enum class PixelFormat {
  kRgb8,    // three bytes a pixel
  kRgb16,   // three big-endian 16-bit samples a pixel, as PNG stores them
  // The plug-in's out_x, out_y and total as doubles, for every sample of
  // a pixel in the order its colour sums them: BytesPerPixel is one
  // sample's.
  kOutputs,
};

inline std::size_t BytesPerPixel(PixelFormat format) {
  switch (format) {
  case PixelFormat::kRgb8:
    return 3;
  case PixelFormat::kRgb16:
    return 6;
  case PixelFormat::kOutputs:
    return sizeof(OrbitOutputs);
  }
  return 0;
}

inline PixelFormat RgbFormat(int depth) { return depth == 16 ? PixelFormat::kRgb16 : PixelFormat::kRgb8; }

class RowSink {
public:
  virtual ~RowSink() = default;
  // Row `y` of the rectangle, counted from 0, called for y = 0, 1, ... in
  // order, or as EarlyRows() says; `pixels` holds width * BytesPerPixel(format)
  // bytes.
  virtual void WriteRow(int y, const std::uint8_t *pixels) = 0;
  // How many of the rectangle's last rows the sink takes first: a picture's
  // render hands it rows h - n to h - 1, in order, before rows 0 to h - n - 1,
  // in order. 0: every row in order.
  virtual int EarlyRows() const { return 0; }
};

// Every row kept in memory, row after row.
class MemorySink final : public RowSink {
public:
  MemorySink(PixelFormat format, int width, int height)
      : row_bytes_(static_cast<std::size_t>(width) * BytesPerPixel(format)), width_(width),
        height_(height), bytes_(row_bytes_ * static_cast<std::size_t>(height)) {}

  void WriteRow(int y, const std::uint8_t *pixels) override {
    std::memcpy(bytes_.data() + static_cast<std::size_t>(y) * row_bytes_, pixels, row_bytes_);
  }

  const std::vector<std::uint8_t> &bytes() const { return bytes_; }
  const std::uint8_t *row(int y) const { return bytes_.data() + static_cast<std::size_t>(y) * row_bytes_; }
  std::size_t row_bytes() const { return row_bytes_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // The outputs of pixel (x, y), for the kOutputs format.
  OrbitOutputs Outputs(int x, int y) const {
    OrbitOutputs o;
    std::memcpy(&o, row(y) + static_cast<std::size_t>(x) * sizeof o, sizeof o);
    return o;
  }

private:
  std::size_t row_bytes_;
  int width_, height_;
  std::vector<std::uint8_t> bytes_;
};

} // namespace orbitshade

// SPDX-License-Identifier: MIT
// A PNG built in memory, row by row, through the same writer as picture
// files, so a picture sent over the network has the bytes of the file.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "png_io.h"
#include "sinks.h"

namespace orbitshade {

class PngMemorySink final : public RowSink {
public:
  // Throws RenderError (output) when the stream cannot be opened.
  PngMemorySink(int width, int height, int depth, const PngWriter::Text &text);
  ~PngMemorySink() override;
  PngMemorySink(const PngMemorySink &) = delete;
  PngMemorySink &operator=(const PngMemorySink &) = delete;

  void WriteRow(int, const std::uint8_t *pixels) override { png_->WriteRow(pixels); }

  // Ends the PNG and hands over its bytes. Throws RenderError (output).
  std::string Finish();

private:
  char *buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE *file_ = nullptr;
  std::unique_ptr<PngWriter> png_;
};

} // namespace orbitshade

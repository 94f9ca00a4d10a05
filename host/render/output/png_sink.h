// SPDX-License-Identifier: MIT
// PNG pictures as sinks. A picture file appears under its name only when
// Commit() is called, so a failed or cancelled render leaves nothing behind
// and never touches an existing file; a picture in memory is for callers
// that send it on.
#pragma once

#include <filesystem>
#include <string>

#include "output/output_file.h"
#include "output/png_io.h"
#include "pixels/row_sink.h"

namespace orbitshade {

class PngFileSink final : public RowSink {
public:
  // Throws RenderError (output) when the file cannot be started.
  PngFileSink(const std::filesystem::path &target, int width, int height, int depth,
              const PngWriter::Text &text, const PngOptions &options = {})
      : file_(target), png_(file_.file(), width, height, depth, text, options) {}

  void WriteRow(int y, const std::uint8_t *pixels) override { png_.WriteRow(y, pixels); }
  int EarlyRows() const override { return png_.EarlyRows(); }

  // Ends the PNG and puts it in place. Throws RenderError (output).
  void Commit() {
    png_.Finish();
    file_.Commit();
  }

  const std::filesystem::path &temporary_path() const { return file_.temporary_path(); }

private:
  AtomicOutputFile file_;
  PngWriter png_;
};

// The same bytes as PngFileSink would write, in a string.
class PngBufferSink final : public RowSink {
public:
  PngBufferSink(int width, int height, int depth, const PngWriter::Text &text,
                const PngOptions &options = {})
      : png_([this](const std::uint8_t *data, std::size_t size) {
               bytes_.append(reinterpret_cast<const char *>(data), size);
             },
             width, height, depth, text, options) {}

  void WriteRow(int y, const std::uint8_t *pixels) override { png_.WriteRow(y, pixels); }
  int EarlyRows() const override { return png_.EarlyRows(); }

  // Ends the PNG and hands over its bytes. Throws RenderError (output).
  std::string Finish() {
    png_.Finish();
    return std::move(bytes_);
  }

private:
  std::string bytes_; // before png_, which writes its header into it
  PngWriter png_;
};

} // namespace orbitshade

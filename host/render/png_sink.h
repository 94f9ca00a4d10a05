// SPDX-License-Identifier: MIT
// A picture file as a sink: rows stream into a PNG that appears under its
// name only when Commit() is called, so a failed or cancelled render leaves
// nothing behind and never touches an existing file.
#pragma once

#include <filesystem>

#include "output_file.h"
#include "png_io.h"
#include "sinks.h"

namespace orbitshade {

class PngFileSink final : public RowSink {
public:
  // Throws RenderError (output) when the file cannot be started.
  PngFileSink(const std::filesystem::path &target, int width, int height, int depth,
              const PngWriter::Text &text)
      : file_(target), png_(file_.file(), width, height, depth, text) {}

  void WriteRow(int, const std::uint8_t *pixels) override { png_.WriteRow(pixels); }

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

} // namespace orbitshade

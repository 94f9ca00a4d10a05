// SPDX-License-Identifier: MIT
#include "memory_png.h"

#include <cstdlib>

#include "render_error.h"

namespace orbitshade {

PngMemorySink::PngMemorySink(int width, int height, int depth, const PngWriter::Text &text) {
  file_ = open_memstream(&buffer_, &size_);
  if (file_ == nullptr)
    throw RenderError(ErrorKind::kOutput, "cannot open a memory stream for a PNG");
  try {
    png_ = std::make_unique<PngWriter>(file_, width, height, depth, text);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the stream and its buffer are released
    // here.
    std::fclose(file_);
    std::free(buffer_);
    throw;
  }
}

PngMemorySink::~PngMemorySink() {
  png_.reset();
  if (file_ != nullptr)
    std::fclose(file_);
  // Closing a memory stream leaves its buffer to the caller, even after Finish().
  std::free(buffer_);
}

// Call once, after the last row: png_ is null afterwards.
std::string PngMemorySink::Finish() {
  png_->Finish();
  png_.reset();
  // Closing flushes the stream and settles buffer_ and size_, so both are read only after it.
  const bool closed = std::fclose(file_) == 0;
  // Cleared even when closing failed, or the destructor would close it again.
  file_ = nullptr;
  if (!closed)
    throw RenderError(ErrorKind::kOutput, "cannot finish a PNG in memory");
  return std::string(buffer_, size_);
}

} // namespace orbitshade

// SPDX-License-Identifier: MIT
#include "png_io.h"

#include <cstring>
#include <memory>

#include "render_error.h"

namespace orbitshade {

namespace {

// libpng reports errors by longjmp; every call that can fail runs below a
// setjmp of its own, and the message is kept for the exception.
thread_local char tl_png_error[256];

void OnPngError(png_structp png, png_const_charp message) {
  std::snprintf(tl_png_error, sizeof tl_png_error, "%s", message);
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

[[noreturn]] void ThrowPngError(const char *what) {
  throw RenderError(ErrorKind::kOutput, std::string(what) + ": " + tl_png_error);
}


// The calls that can fail, each below its own setjmp, in frames that hold
// nothing a longjmp could leave half-destroyed.
bool WriteHeader(png_structp png, png_infop info, std::FILE *file, int width, int height,
                 int depth, png_text *chunks, int count) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), depth,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (count > 0)
    png_set_text(png, info, chunks, count);
  // One filter instead of libpng's adaptive choice among five: the writer is
  // the render's one serial stage, and on these pictures the Sub filter
  // alone gives files as small in a fifth less time.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(png, info);
  return true;
}

bool WriteOneRow(png_structp png, const std::uint8_t *row) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_write_row(png, row);
  return true;
}

bool WriteEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_write_end(png, info);
  return true;
}

bool ReadText(png_structp png, png_infop info, std::FILE *file, png_textp *text, int *count) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  // A picture's decompressed text is limited like any other chunk.
  png_set_chunk_malloc_max(png, 8 << 20);
  png_init_io(png, file);
  png_read_info(png, info);
  png_get_text(png, info, text, count);
  return true;
}

} // namespace

PngWriter::PngWriter(std::FILE *file, int width, int height, int depth, const Text &text) {
  png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
  info_ = png_ ? png_create_info_struct(png_) : nullptr;
  if (info_ == nullptr) {
    png_destroy_write_struct(&png_, nullptr);
    throw RenderError(ErrorKind::kOutput, "cannot start a PNG");
  }
  std::vector<png_text> chunks(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::memset(&chunks[i], 0, sizeof chunks[i]);
    // International text: the parameters may hold any path, in UTF-8.
    chunks[i].compression = PNG_ITXT_COMPRESSION_zTXt;
    chunks[i].key = const_cast<char *>(text[i].first.c_str());
    chunks[i].text = const_cast<char *>(text[i].second.c_str());
    chunks[i].itxt_length = text[i].second.size();
  }
  if (!WriteHeader(png_, info_, file, width, height, depth, chunks.data(),
                   static_cast<int>(chunks.size()))) {
    png_destroy_write_struct(&png_, &info_);
    ThrowPngError("writing the PNG header");
  }
}

PngWriter::~PngWriter() {
  if (png_ != nullptr)
    png_destroy_write_struct(&png_, &info_);
}

void PngWriter::WriteRow(const std::uint8_t *row) {
  if (!WriteOneRow(png_, row))
    ThrowPngError("writing the PNG");
}

void PngWriter::Finish() {
  if (!WriteEnd(png_, info_))
    ThrowPngError("finishing the PNG");
}

bool IsPngFile(const std::string &path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  png_byte signature[8] = {};
  return file && std::fread(signature, 1, 8, file.get()) == 8 && png_sig_cmp(signature, 0, 8) == 0;
}

std::optional<std::string> ReadPngText(const std::string &path, const std::string &keyword) {
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file)
    return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::optional<std::string> result;
  png_textp text = nullptr;
  int count = 0;
  if (info != nullptr && ReadText(png, info, file.get(), &text, &count)) {
    for (int i = 0; i < count; ++i)
      if (keyword == text[i].key)
        result = std::string(text[i].text,
                             text[i].itxt_length ? text[i].itxt_length : text[i].text_length);
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  return result;
}

} // namespace orbitshade

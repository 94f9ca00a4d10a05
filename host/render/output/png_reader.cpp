// SPDX-License-Identifier: MIT
#include "output/png_reader.h"

#include "output/png_errors.h"
#include "output/png_text.h"
#include "render_error.h"

namespace orbitshade {

namespace {

// Each call that can fail runs below its own setjmp, in a frame that holds
// nothing a longjmp could leave half-destroyed.
bool ReadHeader(png_structp png, png_infop info, std::FILE *file, PngTexts &texts) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  // The cap, the chunk handler and the input must all be set before png_read_info, which reads
  // every chunk up to the pixels.
  png_set_chunk_malloc_max(png, kMaxPngText);
  CollectPngTexts(png, texts);
  png_init_io(png, file);
  png_read_info(png, info);
  return true;
}

// The jump buffer is armed anew for each row, since the one ReadHeader set is void once that frame
// has returned.
bool ReadOneRow(png_structp png, std::uint8_t *row) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_read_row(png, row, nullptr);
  return true;
}

} // namespace

PngReader::PngReader(const std::string &path) : path_(path) {
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr)
    throw RenderError(ErrorKind::kBadInputFile, path + ": cannot be read");
  png_byte signature[8] = {};
  const bool png_file = std::fread(signature, 1, 8, file_) == 8 && png_sig_cmp(signature, 0, 8) == 0;
  // libpng checks the signature itself, so it must start from byte 0 again.
  std::rewind(file_);
  if (!png_file) {
    // The destructor does not run when a constructor throws, so each failure path here releases
    // what is open by hand.
    std::fclose(file_);
    throw RenderError(ErrorKind::kBadInputFile, path + ": not a PNG file");
  }
  png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_errors::OnError, png_errors::OnWarning);
  info_ = png_ ? png_create_info_struct(png_) : nullptr;
  // libpng keeps this local's address, so chunks may be read only before the constructor ends; a
  // later png_read_end would write to a dead object.
  PngTexts texts;
  if (info_ == nullptr || !ReadHeader(png_, info_, file_, texts)) {
    png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
    std::fclose(file_);
    throw RenderError(ErrorKind::kBadInputFile, path + ": damaged PNG: " + png_errors::Message());
  }
  width_ = static_cast<int>(png_get_image_width(png_, info_));
  height_ = static_cast<int>(png_get_image_height(png_, info_));
  depth_ = png_get_bit_depth(png_, info_);
  // Other kinds of picture still open, so their size and text can be had; only ReadRow refuses
  // them.
  rgb_ = png_get_color_type(png_, info_) == PNG_COLOR_TYPE_RGB && (depth_ == 8 || depth_ == 16) &&
         png_get_interlace_type(png_, info_) == PNG_INTERLACE_NONE;
  text_ = std::move(texts.texts);
}

PngReader::~PngReader() {
  png_destroy_read_struct(&png_, &info_, nullptr);
  std::fclose(file_);
}

// Searches from the back: with a=1 then a=2 it finds 2. The pointer lives as long as the reader;
// null means no such keyword.
const std::string *PngReader::Text(const std::string &keyword) const {
  for (auto it = text_.rbegin(); it != text_.rend(); ++it)
    if (it->first == keyword)
      return &it->second;
  return nullptr;
}

// `row` needs width * 3 * depth / 8 bytes: 600 for 100 pixels at 16 bits.
void PngReader::ReadRow(std::uint8_t *row) {
  if (!rgb_)
    throw RenderError(ErrorKind::kBadInputFile, path_ + ": not an 8 or 16-bit RGB picture");
  if (!ReadOneRow(png_, row))
    throw RenderError(ErrorKind::kBadInputFile, path_ + ": damaged PNG: " + png_errors::Message());
}

} // namespace orbitshade

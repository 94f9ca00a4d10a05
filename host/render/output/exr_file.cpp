// SPDX-License-Identifier: MIT
#include "output/exr_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/openexr.h>

#include "output/output_file.h"
#include "render_error.h"

namespace orbitshade {

namespace {

// The library writes through this into the temporary file, so that the
// picture appears under its name only when complete, as a PNG does.
class FileStream final : public Imf::OStream {
public:
  FileStream(std::FILE *file, const std::string &name) : Imf::OStream(name.c_str()), file_(file) {}
  void write(const char c[], int n) override {
    if (std::fwrite(c, 1, static_cast<std::size_t>(n), file_) != static_cast<std::size_t>(n))
      failed_ = true;
  }
  std::uint64_t tellp() override { return static_cast<std::uint64_t>(ftello(file_)); }
  void seekp(std::uint64_t pos) override {
    if (fseeko(file_, static_cast<off_t>(pos), SEEK_SET) != 0)
      failed_ = true;
  }
  bool failed() const { return failed_; }

private:
  std::FILE *file_;
  bool failed_ = false;
};

double LinearFromSrgb(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// Every value a channel of `depth` bits holds, as its half.
std::vector<Imath::half> HalfTable(int depth) {
  const int top = depth == 16 ? 65535 : 255;
  std::vector<Imath::half> table(static_cast<std::size_t>(top) + 1);
  for (int v = 0; v <= top; ++v)
    table[static_cast<std::size_t>(v)] = Imath::half(static_cast<float>(LinearFromSrgb(static_cast<double>(v) / top)));
  return table;
}

class ExrSaver final : public PictureSaver {
public:
  explicit ExrSaver(const PictureFileSetup &setup)
      : width_(setup.width), depth_(setup.depth), file_(setup.target),
        stream_(file_.file(), file_.temporary_path().string()), halves_(HalfTable(setup.depth)),
        rgb_(static_cast<std::size_t>(width_) * 3), outputs_(static_cast<std::size_t>(width_) * 3),
        iterations_(static_cast<std::size_t>(width_)) {
    try {
      Imf::Header header(setup.width, setup.height);
      header.compression() = Imf::ZIP_COMPRESSION;
      for (const char *name : {"R", "G", "B"})
        header.channels().insert(name, Imf::Channel(Imf::HALF));
      for (const char *name : {"out_x", "out_y", "total"})
        header.channels().insert(name, Imf::Channel(Imf::FLOAT));
      header.channels().insert("iteration", Imf::Channel(Imf::UINT));
      for (const auto &[keyword, text] : setup.text)
        header.insert(keyword, Imf::StringAttribute(text));
      exr_ = std::make_unique<Imf::OutputFile>(stream_, header, 0);
    } catch (const std::exception &e) {
      throw RenderError(ErrorKind::kOutput, "output", setup.target.string() + ": " + e.what());
    }
  }

  void WriteOutputs(int, const OrbitOutputs *outputs) override {
    for (int x = 0; x < width_; ++x) {
      const OrbitOutputs &o = outputs[x];
      float *at = &outputs_[static_cast<std::size_t>(x) * 3];
      at[0] = static_cast<float>(o.out_x);
      at[1] = static_cast<float>(o.out_y);
      at[2] = static_cast<float>(o.total);
      iterations_[static_cast<std::size_t>(x)] = static_cast<std::uint32_t>(o.iteration);
    }
  }

  void WriteRow(int y, const std::uint8_t *pixels) override {
    const std::size_t values = static_cast<std::size_t>(width_) * 3;
    for (std::size_t i = 0; i < values; ++i) {
      const unsigned v = depth_ == 16 ? (unsigned{pixels[2 * i]} << 8) | pixels[2 * i + 1] : pixels[i];
      rgb_[i] = halves_[v];
    }
    // The frame buffer addresses pixel (x, y) at base + x * xStride + y * yStride;
    // each row is handed in its own buffer.
    Imf::FrameBuffer frame;
    const auto at = [y](void *row, std::size_t row_bytes) {
      return reinterpret_cast<char *>(row) - static_cast<std::ptrdiff_t>(y) * static_cast<std::ptrdiff_t>(row_bytes);
    };
    const std::size_t half_row = values * sizeof(Imath::half), float_row = values * sizeof(float);
    const char *rgb_names[] = {"R", "G", "B"}, *output_names[] = {"out_x", "out_y", "total"};
    for (int c = 0; c < 3; ++c) {
      frame.insert(rgb_names[c], Imf::Slice(Imf::HALF, at(rgb_.data() + c, half_row), 3 * sizeof(Imath::half), half_row));
      frame.insert(output_names[c], Imf::Slice(Imf::FLOAT, at(outputs_.data() + c, float_row), 3 * sizeof(float), float_row));
    }
    const std::size_t uint_row = static_cast<std::size_t>(width_) * sizeof(std::uint32_t);
    frame.insert("iteration", Imf::Slice(Imf::UINT, at(iterations_.data(), uint_row), sizeof(std::uint32_t), uint_row));
    try {
      exr_->setFrameBuffer(frame);
      exr_->writePixels(1);
    } catch (const std::exception &e) {
      throw RenderError(ErrorKind::kOutput, "output", std::string("writing the OpenEXR picture: ") + e.what());
    }
  }

  void Commit() override {
    // The library completes the file (its table of rows) as it closes it.
    try {
      exr_.reset();
    } catch (const std::exception &e) {
      throw RenderError(ErrorKind::kOutput, "output", std::string("ending the OpenEXR picture: ") + e.what());
    }
    if (stream_.failed())
      throw RenderError(ErrorKind::kOutput, "output", "writing the OpenEXR picture failed");
    file_.Commit();
  }

private:
  int width_, depth_;
  AtomicOutputFile file_;
  FileStream stream_;
  std::vector<Imath::half> halves_;
  std::vector<Imath::half> rgb_;
  std::vector<float> outputs_;
  std::vector<std::uint32_t> iterations_;
  std::unique_ptr<Imf::OutputFile> exr_; // last: closed before the stream and the file go
};

} // namespace

std::unique_ptr<PictureSaver> OpenExrSaver(const PictureFileSetup &setup) { return std::make_unique<ExrSaver>(setup); }

bool IsExrFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, sizeof magic) && std::memcmp(magic, "\x76\x2f\x31\x01", 4) == 0;
}

std::optional<std::string> ReadExrText(const std::string &path, const std::string &keyword, std::size_t max_bytes) {
  // The library's C reader: it checks each attribute's size against the
  // file's before it allocates, where the C++ one would take a header's
  // word for gigabytes.
  const std::string context = path + ": ";
  struct Failure {
    std::string message;
  } failure;
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.user_data = &failure;
  init.error_handler_fn = [](exr_const_context_t ctxt, exr_result_t code, const char *message) {
    void *user = nullptr;
    exr_get_user_data(ctxt, &user);
    if (user != nullptr && static_cast<Failure *>(user)->message.empty())
      static_cast<Failure *>(user)->message = message != nullptr ? message : exr_get_error_code_as_string(code);
  };
  exr_context_t file = nullptr;
  if (exr_start_read(&file, path.c_str(), &init) != EXR_ERR_SUCCESS) {
    exr_finish(&file);
    throw RenderError(ErrorKind::kBadInputFile, {}, "not a readable OpenEXR picture: " + failure.message, context);
  }
  const exr_attribute_t *attribute = nullptr;
  const exr_result_t found = exr_get_attribute_by_name(file, 0, keyword.c_str(), &attribute);
  std::optional<std::string> text;
  if (found == EXR_ERR_SUCCESS && attribute->type == EXR_ATTR_STRING && attribute->string != nullptr)
    text = std::string(attribute->string->str, static_cast<std::size_t>(std::max(attribute->string->length, 0)));
  exr_finish(&file);
  if (text && text->size() > max_bytes)
    throw RenderError(ErrorKind::kBadInputFile, {}, "the picture's parameters are too large", context);
  return text;
}

} // namespace orbitshade

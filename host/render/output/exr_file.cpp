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
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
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

// Scan lines the library compresses together (ZIP), and so holds at once.
constexpr int kZipLines = 16;

// Bytes a scan line of the outputs channels takes: three floats and a uint.
constexpr std::size_t kOutputsBytes = 3 * sizeof(float) + sizeof(std::uint32_t);
constexpr std::size_t kRgbBytes = 3 * sizeof(Imath::half);

const char *const kRgbNames[] = {"R", "G", "B"};
const char *const kOutputNames[] = {"out_x", "out_y", "total"};

void InsertRgb(Imf::ChannelList &channels) {
  for (const char *name : kRgbNames)
    channels.insert(name, Imf::Channel(Imf::HALF));
}

void InsertOutputs(Imf::ChannelList &channels) {
  for (const char *name : kOutputNames)
    channels.insert(name, Imf::Channel(Imf::FLOAT));
  channels.insert("iteration", Imf::Channel(Imf::UINT));
}

// The frame buffer addresses pixel (x, y) at base + x * xStride + y * yStride;
// the rows from `y` on are handed in a buffer of their own.
char *Base(void *rows, int y, std::size_t row_bytes) {
  return reinterpret_cast<char *>(rows) - static_cast<std::ptrdiff_t>(y) * static_cast<std::ptrdiff_t>(row_bytes);
}

// A one-sample picture is one part with every channel; a supersampled one
// is two parts: "picture", its colours at the picture's size, and
// "samples", the outputs of every sample at the sample grid's (the format
// shares the display window between parts: the picture's).
class ExrSaver final : public PictureSaver {
public:
  explicit ExrSaver(const PictureFileSetup &setup)
      : width_(setup.width), depth_(setup.depth), supersample_(setup.supersample), file_(setup.target),
        stream_(file_.file(), file_.temporary_path().string()), halves_(HalfTable(setup.depth)),
        rgb_(static_cast<std::size_t>(width_) * 3), outputs_(SampleRowValues() * 3), iterations_(SampleRowValues()) {
    try {
      Imf::Header picture(setup.width, setup.height);
      picture.compression() = Imf::ZIP_COMPRESSION;
      InsertRgb(picture.channels());
      for (const auto &[keyword, text] : setup.text)
        picture.insert(keyword, Imf::StringAttribute(text));
      if (supersample_ == 1) {
        InsertOutputs(picture.channels());
        single_ = std::make_unique<Imf::OutputFile>(stream_, picture, 0);
        return;
      }
      // Made afresh, not copied from the picture's and trimmed: the
      // library's Header::erase leaks the attribute it removes.
      Imf::Header samples(picture.displayWindow(),
                          Imath::Box2i({0, 0}, {setup.width * supersample_ - 1, setup.height * supersample_ - 1}));
      samples.compression() = Imf::ZIP_COMPRESSION;
      InsertOutputs(samples.channels());
      picture.setName("picture");
      samples.setName("samples");
      for (Imf::Header *header : {&picture, &samples})
        header->setType(Imf::SCANLINEIMAGE);
      const Imf::Header headers[] = {picture, samples};
      multi_ = std::make_unique<Imf::MultiPartOutputFile>(stream_, headers, 2, false, 0);
      picture_part_ = std::make_unique<Imf::OutputPart>(*multi_, 0);
      samples_part_ = std::make_unique<Imf::OutputPart>(*multi_, 1);
    } catch (const std::exception &e) {
      throw RenderError(ErrorKind::kOutput, "output", setup.target.string() + ": " + e.what());
    }
  }

  void WriteOutputs(int, const OrbitOutputs *outputs) override {
    for (std::size_t i = 0; i < iterations_.size(); ++i) {
      const OrbitOutputs &o = outputs[i];
      float *at = &outputs_[i * 3];
      at[0] = static_cast<float>(o.out_x);
      at[1] = static_cast<float>(o.out_y);
      at[2] = static_cast<float>(o.total);
      iterations_[i] = static_cast<std::uint32_t>(o.iteration);
    }
  }

  void WriteRow(int y, const std::uint8_t *pixels) override {
    const std::size_t values = static_cast<std::size_t>(width_) * 3;
    for (std::size_t i = 0; i < values; ++i) {
      const unsigned v = depth_ == 16 ? (unsigned{pixels[2 * i]} << 8) | pixels[2 * i + 1] : pixels[i];
      rgb_[i] = halves_[v];
    }
    Imf::FrameBuffer colours, samples;
    const std::size_t half_row = values * sizeof(Imath::half);
    for (int c = 0; c < 3; ++c)
      colours.insert(kRgbNames[c], Imf::Slice(Imf::HALF, Base(rgb_.data() + c, y, half_row), 3 * sizeof(Imath::half),
                                              half_row));
    // The sample grid's rows y * supersample on, all at once.
    Imf::FrameBuffer &outputs = single_ ? colours : samples;
    const int first = y * supersample_;
    const std::size_t float_row = SampleRowValues() / supersample_ * 3 * sizeof(float);
    const std::size_t uint_row = SampleRowValues() / supersample_ * sizeof(std::uint32_t);
    for (int c = 0; c < 3; ++c)
      outputs.insert(kOutputNames[c], Imf::Slice(Imf::FLOAT, Base(outputs_.data() + c, first, float_row),
                                                 3 * sizeof(float), float_row));
    outputs.insert("iteration",
                   Imf::Slice(Imf::UINT, Base(iterations_.data(), first, uint_row), sizeof(std::uint32_t), uint_row));
    try {
      if (single_) {
        single_->setFrameBuffer(colours);
        single_->writePixels(1);
      } else {
        picture_part_->setFrameBuffer(colours);
        picture_part_->writePixels(1);
        samples_part_->setFrameBuffer(samples);
        samples_part_->writePixels(supersample_);
      }
    } catch (const std::exception &e) {
      throw RenderError(ErrorKind::kOutput, "output", std::string("writing the OpenEXR picture: ") + e.what());
    }
  }

  void Commit() override {
    // The library completes the file (its tables of rows) as it closes it.
    try {
      picture_part_.reset();
      samples_part_.reset();
      multi_.reset();
      single_.reset();
    } catch (const std::exception &e) {
      throw RenderError(ErrorKind::kOutput, "output", std::string("ending the OpenEXR picture: ") + e.what());
    }
    if (stream_.failed())
      throw RenderError(ErrorKind::kOutput, "output", "writing the OpenEXR picture failed");
    file_.Commit();
  }

private:
  // The samples of one row of pixels.
  std::size_t SampleRowValues() const {
    return static_cast<std::size_t>(width_) * static_cast<std::size_t>(supersample_) *
           static_cast<std::size_t>(supersample_);
  }

  int width_, depth_, supersample_;
  AtomicOutputFile file_;
  FileStream stream_;
  std::vector<Imath::half> halves_;
  std::vector<Imath::half> rgb_;
  std::vector<float> outputs_;
  std::vector<std::uint32_t> iterations_;
  // Last: closed before the stream and the file go.
  std::unique_ptr<Imf::OutputFile> single_;
  std::unique_ptr<Imf::MultiPartOutputFile> multi_;
  std::unique_ptr<Imf::OutputPart> picture_part_, samples_part_;
};

} // namespace

std::unique_ptr<PictureSaver> OpenExrSaver(const PictureFileSetup &setup) { return std::make_unique<ExrSaver>(setup); }

double ExrSaverBytes(const PictureFileSetup &setup) {
  const double width = setup.width, samples = setup.width * static_cast<double>(setup.supersample);
  const double picture_line = width * kRgbBytes + (setup.supersample == 1 ? samples * kOutputsBytes : 0.0);
  const double samples_line = setup.supersample == 1 ? 0.0 : samples * kOutputsBytes;
  // Its table of halves, the rows handed to the library, and per part its lines to compress, the
  // compressor's output and its scratch: three bands of kZipLines lines.
  const double rows = width * kRgbBytes + samples * setup.supersample * kOutputsBytes;
  return rows + 3.0 * kZipLines * (picture_line + samples_line) + (setup.depth == 16 ? 65536.0 : 256.0) * sizeof(Imath::half);
}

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

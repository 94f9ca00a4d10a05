// SPDX-License-Identifier: MIT
// The PNG writer deflates bands of rows on several threads: its bytes must
// depend on the picture and the band size only, join into one valid zlib
// stream, and decode to the rows it was given. The readers of a picture's
// text see every byte of its chunk, whichever way the file comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "command.h"
#include "engine/engine_pool.h"
#include "session/picture.h"
#include "plugins.h"
#include "description/parameter_file.h"
#include "output/png_reader.h"
#include "output/png_sink.h"
#include "output/savers.h"
#include "render_error.h"

namespace orbitshade {
namespace {

namespace fs = std::filesystem;
using testing::DecodePng;
using testing::ReadFile;
using testing::ScratchDirectory;

int ManyThreads() { return std::max(4, static_cast<int>(std::thread::hardware_concurrency())); }

const PngWriter::Text kText = {{kParamsKeyword, "width=5\nplugin=\"/tmp/\xc3\xa9t\xc3\xa9.so\"\n"},
                               {"Software", "orbitshade test"},
                               {"Title", "bands"}};

// Rows that repeat with a shift and carry some noise, so that deflate finds
// matches across band boundaries (a band that lost its window would show)
// and not everything compresses away.
std::vector<std::uint8_t> Rows(int width, int height, int depth) {
  const std::size_t row = static_cast<std::size_t>(width) * 3 * (depth / 8);
  std::vector<std::uint8_t> bytes(row * static_cast<std::size_t>(height));
  std::uint32_t noise = 12345;
  for (int y = 0; y < height; ++y)
    for (std::size_t i = 0; i < row; ++i) {
      noise = noise * 1103515245u + 12345u;
      const bool noisy = (noise >> 16) % 7 == 0;
      bytes[static_cast<std::size_t>(y) * row + i] =
          static_cast<std::uint8_t>(noisy ? noise >> 24 : (i * 7 + static_cast<std::size_t>(y / 3)) % 251);
    }
  return bytes;
}

// With `paced`, rows come slowly, so that the deflate threads take them a
// few at a time rather than whole bands. With `early`, the rows the sink
// asks for first come first, as a render hands them; `early_rows` says how
// many those were.
std::string WriteToString(const std::vector<std::uint8_t> &rows, int width, int height, int depth,
                          const PngOptions &options, bool paced = false, bool early = false,
                          int *early_rows = nullptr) {
  PngBufferSink sink(width, height, depth, kText, options);
  const std::size_t row = rows.size() / static_cast<std::size_t>(height);
  const int first = early ? height - sink.EarlyRows() : 0;
  if (early_rows != nullptr)
    *early_rows = height - first;
  for (int k = 0; k < height; ++k) {
    const int y = (first + k) % height;
    if (paced)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    sink.WriteRow(y, rows.data() + static_cast<std::size_t>(y) * row);
  }
  return sink.Finish();
}

// The IDAT chunks' payload of a PNG.
std::string ImageData(const std::string &png) {
  std::string idat;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const auto *p = reinterpret_cast<const unsigned char *>(png.data() + at);
    const std::size_t length = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
    if (png.compare(at + 4, 4, "IDAT") == 0)
      idat += png.substr(at + 8, length);
    at += 12 + length;
  }
  return idat;
}

// The image data of a PNG, inflated by zlib, which checks the stream's end
// and its Adler-32; empty if either is wrong.
std::string InflatedImageData(const std::string &png) {
  std::string idat = ImageData(png);
  z_stream z{};
  inflateInit(&z);
  std::string out;
  z.next_in = reinterpret_cast<Bytef *>(idat.data());
  z.avail_in = static_cast<uInt>(idat.size());
  int result = Z_OK;
  char buffer[65536];
  while (result == Z_OK) {
    z.next_out = reinterpret_cast<Bytef *>(buffer);
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  const bool whole = result == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : std::string();
}

// What one serial writer with the Sub filter on every row deflates.
std::string SubFiltered(const std::vector<std::uint8_t> &rows, int height, int depth) {
  const std::size_t row = rows.size() / static_cast<std::size_t>(height);
  const std::size_t pixel = depth == 16 ? 6 : 3;
  std::string out;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t *r = rows.data() + static_cast<std::size_t>(y) * row;
    out += '\1';
    for (std::size_t i = 0; i < row; ++i)
      out += static_cast<char>(i < pixel ? r[i] : r[i] - r[i - pixel]);
  }
  return out;
}

// The zlib stream of `filtered` as the writer makes it, each band deflated
// whole in one call: its bytes must not depend on how rows reached a thread.
std::string BandsInOneCall(const std::string &filtered, std::size_t band_bytes) {
  std::string out("\x78\x9c", 2);
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_FILTERED);
  for (std::size_t at = 0; at < filtered.size(); at += band_bytes) {
    const std::size_t size = std::min(band_bytes, filtered.size() - at);
    const bool last = at + size == filtered.size();
    deflateReset(&z);
    const std::size_t window = std::min<std::size_t>(at, 32768);
    if (window > 0)
      deflateSetDictionary(&z, reinterpret_cast<const Bytef *>(filtered.data() + at - window),
                           static_cast<uInt>(window));
    std::string band(deflateBound(&z, size) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(filtered.data() + at));
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef *>(band.data());
    z.avail_out = static_cast<uInt>(band.size());
    deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    out.append(band.data(), band.size() - z.avail_out);
  }
  deflateEnd(&z);
  const uLong adler = adler32_z(1, reinterpret_cast<const Bytef *>(filtered.data()), filtered.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>(adler >> shift);
  return out;
}

std::vector<std::uint16_t> Samples(const std::vector<std::uint8_t> &rows, int depth) {
  std::vector<std::uint16_t> samples;
  for (std::size_t i = 0; i < rows.size(); i += depth / 8)
    samples.push_back(depth == 8 ? rows[i] : static_cast<std::uint16_t>(rows[i] << 8 | rows[i + 1]));
  return samples;
}

struct Band {
  const char *label;
  int width, height, depth;
  int band_rows; // 0: the writer's own choice
  bool early = false; // the writer takes its last band first
};

class BandTest : public ::testing::TestWithParam<Band> {};

TEST_P(BandTest, SameBytesForAnyThreadsAndTheRowsDecodeBack) {
  const Band &c = GetParam();
  const std::vector<std::uint8_t> rows = Rows(c.width, c.height, c.depth);
  const std::string one = WriteToString(rows, c.width, c.height, c.depth, {c.band_rows, 1});
  for (int threads : {3, ManyThreads()})
    EXPECT_TRUE(WriteToString(rows, c.width, c.height, c.depth, {c.band_rows, threads}) == one)
        << threads << " threads";

  const std::string filtered = SubFiltered(rows, c.height, c.depth);
  EXPECT_TRUE(InflatedImageData(one) == filtered)
      << "the bands make one zlib stream of the filtered rows";
  const int band_rows = c.band_rows > 0 ? c.band_rows : PngWriter::BandRowsFor(c.width, c.depth);
  const std::string whole = BandsInOneCall(filtered, filtered.size() / c.height * band_rows);
  EXPECT_TRUE(ImageData(one) == whole) << "the bands as if each were deflated in one call";
  EXPECT_TRUE(ImageData(WriteToString(rows, c.width, c.height, c.depth, {c.band_rows, 3}, true)) ==
              whole)
      << "rows that come slowly, a few at a time to a thread";
  for (bool paced : {false, true}) {
    int early_rows = 0;
    EXPECT_TRUE(WriteToString(rows, c.width, c.height, c.depth, {c.band_rows, 3}, paced, true, &early_rows) ==
                one)
        << "the last band and its window first" << (paced ? ", slowly" : "");
    EXPECT_EQ(early_rows > 0, c.early) << early_rows << " rows first";
  }

  // A file holds the same bytes, and libpng reads it back row for row.
  const fs::path file = ScratchDirectory(std::string("png-bands-") + c.label) / "bands.png";
  {
    PngFileSink sink(file, c.width, c.height, c.depth, kText, {c.band_rows, 3});
    const std::size_t row = rows.size() / static_cast<std::size_t>(c.height);
    for (int y = 0; y < c.height; ++y)
      sink.WriteRow(y, rows.data() + static_cast<std::size_t>(y) * row);
    sink.Commit();
  }
  EXPECT_TRUE(ReadFile(file) == one);
  const testing::DecodedPng png = DecodePng(file);
  EXPECT_EQ(png.width, c.width);
  EXPECT_EQ(png.height, c.height);
  EXPECT_EQ(png.depth, c.depth);
  EXPECT_TRUE(png.samples == Samples(rows, c.depth));
  EXPECT_EQ(ReadPngText(file.string(), kParamsKeyword), kText[0].second);
  EXPECT_EQ(png.Text("Software"), "orbitshade test");
  EXPECT_EQ(png.Text("Title"), "bands");
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, BandTest,
    ::testing::Values(Band{"one_pixel", 1, 1, 8, 0}, Band{"row_bands", 37, 23, 8, 1},
                      Band{"bands_divide_height", 37, 24, 8, 6},
                      Band{"bands_leave_a_short_one", 37, 23, 8, 5},
                      Band{"one_band_taller_than_the_picture", 37, 23, 8, 100},
                      Band{"deep_bands_divide_height", 29, 24, 16, 4},
                      Band{"deep_bands_leave_a_short_one", 29, 23, 16, 7},
                      // Wide enough for bands of the writer's own size,
                      // and windows that reach across them.
                      Band{"wide_automatic_bands", 3000, 100, 8, 0, true},
                      Band{"wide_deep_automatic_bands", 1500, 60, 16, 0, true},
                      // A window of rows from several bands before the last.
                      Band{"window_across_bands", 600, 80, 8, 5, true},
                      Band{"window_from_the_second_row", 600, 23, 8, 5, true},
                      // The window would reach above the first row: all in order.
                      Band{"window_above_the_top", 600, 20, 8, 5}),
    [](const auto &info) { return std::string(info.param.label); });

// A render through the sink: the file is the same for any number of workers,
// and the same as its rows written in order, where the render hands the
// writer its last band first (the wide picture) and where it does not.
TEST(PngWriter, RenderedFilesAreTheSameForOneThreeAndManyWorkers) {
  Scene scene;
  scene.view.center = {-0.7, 0.1};
  scene.view.width = 2.8;
  scene.maxiter = 150;
  scene.bailout = 8.0;
  scene.inputs.method = 2;
  const fs::path dir = ScratchDirectory("png-render-workers");
  for (const auto &[width, height] : {std::pair{41, 30}, std::pair{600, 60}}) {
    scene.view.pixels_wide = width;
    scene.view.pixels_high = height;
    for (int depth : {8, 16}) {
      scene.depth = depth;
      for (int band_rows : {5, 7}) { // one divides the height, one does not
        const std::string what = std::to_string(width) + "x" + std::to_string(height) + ", " +
                                 std::to_string(depth) + "-bit, bands of " + std::to_string(band_rows);
        std::string first;
        for (int workers : {1, 3, ManyThreads()}) {
          EnginePool pool(workers);
          const fs::path file = dir / ("w" + std::to_string(workers) + ".png");
          PngFileSink sink(file, width, height, depth, kText, {band_rows, workers});
          EXPECT_EQ(sink.EarlyRows() > 0, width == 600) << what;
          RenderPicture(pool, testing::PluginPath("trapshade"), scene, sink);
          sink.Commit();
          const std::string bytes = ReadFile(file);
          if (first.empty())
            first = bytes;
          EXPECT_TRUE(bytes == first) << what << ", " << workers << " workers";
        }
        EnginePool pool(2);
        MemorySink rows(RgbFormat(depth), width, height);
        RenderPicture(pool, testing::PluginPath("trapshade"), scene, rows);
        EXPECT_TRUE(DecodePng(dir / "w1.png").samples == Samples(rows.bytes(), depth)) << what;
        EXPECT_TRUE(WriteToString(rows.bytes(), width, height, depth, {band_rows, 3}) == ReadFile(dir / "w1.png"))
            << what << ": the rows written in order";
      }
    }
  }
}

// Whatever fails with bands in flight, the writer throws an output error,
// stops its threads and, for a file, leaves nothing behind.
TEST(PngWriter, FailuresWithBandsInFlightLeaveNoFile) {
  const int width = 64, height = 200;
  const std::vector<std::uint8_t> rows = Rows(width, height, 8);
  auto row = [&](int y) { return rows.data() + static_cast<std::size_t>(y) * width * 3; };

  struct Fault {
    const char *what;
    int rows_written;
    bool commit;
  };
  for (const Fault &f : {Fault{"abandoned with bands in flight", 150, false},
                         Fault{"abandoned part-way through a band", 151, false},
                         Fault{"committed with rows missing", 150, true}}) {
    const fs::path dir = ScratchDirectory("png-fault");
    {
      PngFileSink sink(dir / "p.png", width, height, 8, kText, {2, 3});
      for (int y = 0; y < f.rows_written; ++y)
        sink.WriteRow(y, row(y));
      if (f.commit) {
        try {
          sink.Commit();
          ADD_FAILURE() << f.what;
        } catch (const RenderError &e) {
          EXPECT_EQ(e.kind(), ErrorKind::kOutput) << f.what;
        }
      }
    }
    EXPECT_TRUE(fs::is_empty(dir)) << f.what;
  }

  // An output that fails part way, as a full disk does.
  for (std::size_t budget : {std::size_t{200}, std::size_t{4000}}) {
    std::size_t written = 0;
    PngBytes failing = [&](const std::uint8_t *, std::size_t size) {
      written += size;
      if (written > budget)
        throw RenderError(ErrorKind::kOutput, "disk full");
    };
    try {
      PngWriter png(failing, width, height, 8, kText, {2, 3});
      for (int y = 0; y < height; ++y)
        png.WriteRow(row(y));
      png.Finish();
      ADD_FAILURE() << "wrote past a budget of " << budget;
    } catch (const RenderError &e) {
      EXPECT_EQ(e.kind(), ErrorKind::kOutput);
    }
  }

  PngBufferSink sink(width, 1, 8, {});
  sink.WriteRow(0, row(0));
  EXPECT_THROW(sink.WriteRow(1, row(1)), RenderError) << "a row past the height";
}

// A 1x1 picture with these chunks between its header and its pixels.
std::string PngWith(const std::vector<std::pair<std::string, std::string>> &chunks, bool break_crc = false) {
  auto chunk = [](const std::string &type, const std::string &data, bool broken) {
    std::string out;
    for (const std::uint32_t v : {static_cast<std::uint32_t>(data.size())})
      for (int i = 3; i >= 0; --i)
        out += static_cast<char>(v >> (8 * i));
    out += type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(out.data() + 4), static_cast<uInt>(out.size() - 4));
    if (broken)
      crc ^= 1;
    for (int i = 3; i >= 0; --i)
      out += static_cast<char>(crc >> (8 * i));
    return out;
  };
  std::string png = "\x89PNG\r\n\x1a\n";
  png += chunk("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 13), false);
  for (const auto &[type, data] : chunks)
    png += chunk(type, data, break_crc);
  const std::string pixel(4, '\0');
  uLongf size = compressBound(pixel.size());
  std::string idat(size, '\0');
  compress(reinterpret_cast<Bytef *>(idat.data()), &size, reinterpret_cast<const Bytef *>(pixel.data()), pixel.size());
  idat.resize(size);
  return png + chunk("IDAT", idat, false) + chunk("IEND", "", false);
}

std::string Deflated(const std::string &text) {
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(text.data()), text.size());
  out.resize(size);
  return out;
}

TEST(PngText, EveryReaderSeesTheChunksBytes) {
  const std::string key = std::string(kParamsKeyword) + '\0';
  const std::string text = "maxiter=5\n";
  const std::string nul("maxiter=5\0 000\n", 15);
  struct Case {
    const char *what;
    std::string png;
    std::optional<std::string> text;
  } cases[] = {
      {"tEXt", PngWith({{"tEXt", key + text}}), text},
      {"zTXt", PngWith({{"zTXt", key + '\0' + Deflated(text)}}), text},
      {"iTXt", PngWith({{"iTXt", key + std::string("\0\0", 2) + "en" + '\0' + '\0' + text}}), text},
      {"compressed iTXt", PngWith({{"iTXt", key + std::string("\1\0\0\0", 4) + Deflated(text)}}), text},
      // libpng alone would end these texts at the NUL and drop the rest.
      {"NUL in tEXt", PngWith({{"tEXt", key + nul}}), nul},
      {"NUL in compressed iTXt", PngWith({{"iTXt", key + std::string("\1\0\0\0", 4) + Deflated(nul)}}), nul},
      {"the last of two", PngWith({{"tEXt", key + "maxiter=1\n"}, {"tEXt", key + text}}), text},
      {"another keyword", PngWith({{"tEXt", "Title" + std::string(1, '\0') + text}}), std::nullopt},
      {"a bad CRC", PngWith({{"tEXt", key + text}}, true), std::nullopt},
      {"a stream cut short", PngWith({{"zTXt", key + '\0' + Deflated(text).substr(0, 8)}}), std::nullopt},
      {"a later chunk cut short", PngWith({{"tEXt", key + text}, {"zTXt", key + '\0' + "xx"}}), text},
      {"an unknown compression", PngWith({{"zTXt", key + '\1' + Deflated(text)}}), std::nullopt},
  };
  const fs::path file = ScratchDirectory("png-text") / "text.png";
  for (const Case &c : cases) {
    std::ofstream(file, std::ios::binary) << c.png;
    EXPECT_EQ(ReadPngTextFromMemory(c.png, kParamsKeyword), c.text) << c.what;
    EXPECT_EQ(ReadPngText(file.string(), kParamsKeyword), c.text) << c.what;
    if (c.text) {
      const PngReader reader(file.string());
      ASSERT_NE(reader.Text(kParamsKeyword), nullptr) << c.what;
      EXPECT_EQ(*reader.Text(kParamsKeyword), *c.text) << c.what;
    }
  }

  // A text with a NUL is not parameter text, in a picture as in a file.
  std::ofstream(file, std::ios::binary) << PngWith({{"tEXt", key + nul}});
  for (const bool picture : {true, false}) {
    RenderParameters p;
    try {
      if (picture)
        ApplyParameterFile(p, file.string(), PictureReaders(), nullptr);
      else
        ApplyParameterText(p, nul, false, nullptr);
      ADD_FAILURE() << "read text with a NUL";
    } catch (const RenderError &e) {
      EXPECT_EQ(e.kind(), ErrorKind::kBadInputFile);
      EXPECT_NE(std::string(e.what()).find("NUL"), std::string::npos) << e.what();
    }
  }
}

} // namespace
} // namespace orbitshade

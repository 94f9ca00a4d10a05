// SPDX-License-Identifier: MIT
#include "output/png_io.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <png.h>
#include <zlib.h>

#include "output/png_errors.h"
#include "output/png_text.h"
#include "render_error.h"
#include "timeline.h"

namespace orbitshade {

namespace {

[[noreturn]] void ThrowPngError(const char *what) {
  throw RenderError(ErrorKind::kOutput, std::string(what) + ": " + png_errors::Message());
}

// The header and text chunks come from libpng, into memory, so that the
// rest of the file can go wherever the writer's bytes go.
void AppendToString(png_structp png, png_bytep data, png_size_t length) {
  try {
    static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<char *>(data), length);
  } catch (...) {
    png_error(png, "out of memory");
  }
}

void NoFlush(png_structp) {}

// The calls that can fail, each below its own setjmp, in frames that hold
// nothing a longjmp could leave half-destroyed.
bool WriteHeader(png_structp png, png_infop info, std::string *out, int width, int height,
                 int depth, png_text *chunks, int count) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_set_write_fn(png, out, AppendToString, NoFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), depth,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (count > 0)
    png_set_text(png, info, chunks, count);
  png_write_info(png, info);
  return true;
}

std::string PngHeader(int width, int height, int depth, const PngWriter::Text &text) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_errors::OnError,
                                            png_errors::OnWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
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
  std::string header;
  const bool written = WriteHeader(png, info, &header, width, height, depth, chunks.data(),
                                   static_cast<int>(chunks.size()));
  png_destroy_write_struct(&png, &info);
  if (!written)
    ThrowPngError("writing the PNG header");
  return header;
}

bool ReadText(png_structp png, png_infop info, PngTexts &texts) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_set_chunk_malloc_max(png, kMaxPngText);
  CollectPngTexts(png, texts);
  png_read_info(png, info);
  return true;
}

// Everything libpng allocates while reading one picture's text counts
// against one budget: a chunk length claims up to 2 GiB, and compressed
// text inflates a thousandfold, so neither a chunk nor many of them may make
// the reader hold more than this.
constexpr std::size_t kReadBudget = 32 << 20;

struct ReadBudget {
  std::size_t live = 0;
};

png_voidp BudgetMalloc(png_structp png, png_alloc_size_t size) {
  auto *budget = static_cast<ReadBudget *>(png_get_mem_ptr(png));
  if (size > kReadBudget - budget->live)
    return nullptr; // libpng drops an ancillary chunk or stops reading
  auto *block = static_cast<std::max_align_t *>(std::malloc(sizeof(std::max_align_t) + size));
  if (block == nullptr)
    return nullptr;
  *reinterpret_cast<std::size_t *>(block) = size;
  budget->live += size;
  return block + 1;
}

void BudgetFree(png_structp png, png_voidp pointer) {
  if (pointer == nullptr)
    return;
  auto *block = static_cast<std::max_align_t *>(pointer) - 1;
  static_cast<ReadBudget *>(png_get_mem_ptr(png))->live -= *reinterpret_cast<std::size_t *>(block);
  std::free(block);
}

struct MemorySource {
  std::string_view bytes;
  std::size_t at = 0;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
  auto *source = static_cast<MemorySource *>(png_get_io_ptr(png));
  if (length > source->bytes.size() - source->at)
    png_error(png, "the file ends early");
  std::memcpy(out, source->bytes.data() + source->at, length);
  source->at += length;
}

// Reads through whatever `attach` points libpng at; the entry points share
// everything else, so fuzzing the memory reader tests the file reader too.
template <typename Attach>
std::optional<std::string> ReadTextWith(const std::string &keyword, Attach attach) {
  ReadBudget budget;
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_errors::OnError,
                                             png_errors::OnWarning, &budget, BudgetMalloc, BudgetFree);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::optional<std::string> result;
  PngTexts texts;
  texts.keyword = keyword;
  if (info != nullptr) {
    attach(png);
    if (ReadText(png, info, texts) && !texts.texts.empty())
      result = std::move(texts.texts.back().second);
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  return result;
}

} // namespace

namespace {

// libpng's own choices for filtered rows, so files stay the size they were.
constexpr int kLevel = 6;
constexpr int kMemLevel = 8;
constexpr int kStrategy = Z_FILTERED;
constexpr std::size_t kWindow = 32768;
constexpr std::size_t kBandBytes = 384 * 1024;
constexpr std::size_t kIdatBytes = 64 * 1024;

void PutBigEndian(std::uint8_t *out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

struct Span {
  const std::uint8_t *data;
  std::size_t size;
};

void PutChunk(const PngBytes &out, const char (&type)[5], std::initializer_list<Span> parts) {
  std::size_t length = 0;
  for (const Span &part : parts)
    length += part.size;
  if (length > 0x7fffffffu)
    throw RenderError(ErrorKind::kOutput, "a PNG chunk is too long");
  std::uint8_t head[8];
  PutBigEndian(head, static_cast<std::uint32_t>(length));
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32_z(crc32_z(0, nullptr, 0), head + 4, 4);
  out(head, 8);
  for (const Span &part : parts) {
    crc = crc32_z(crc, part.data, part.size);
    if (part.size > 0)
      out(part.data, part.size);
  }
  std::uint8_t tail[4];
  PutBigEndian(tail, static_cast<std::uint32_t>(crc));
  out(tail, 4);
}

} // namespace

// Rows are filtered on the caller's thread (Sub, one row at a time, so a
// band needs nothing of its neighbours), deflated band by band on a few
// threads, and written in order by the caller. Each band starts from the
// window of filtered bytes before it, as one deflate stream would, and
// ends on an empty stored block, so the bands join into one stream whose
// Adler-32 is combined from theirs. A thread takes a band when its first
// row comes and deflates its rows as they come, so that when the last row
// is in only its own bytes are left to compress; deflate's output does not
// depend on how its input is split.
//
// The last band would still be deflated after every other row, so a
// caller may give its rows first, with the window of rows before it
// (EarlyRows): that band is deflated while the others are rendered, from
// the same window, into the same bytes.
class PngWriter::Bands {
public:
  Bands(PngBytes out, int width, int height, int depth, const PngOptions &options)
      : out_(std::move(out)), pixel_bytes_(depth == 16 ? 6 : 3),
        row_bytes_(1 + static_cast<std::size_t>(width) * pixel_bytes_), height_(height),
        band_rows_(options.band_rows > 0 ? options.band_rows : BandRowsFor(width, depth)) {
    const int bands = (height_ + band_rows_ - 1) / band_rows_;
    int threads = options.threads;
    if (threads <= 0)
      threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    threads = std::max(1, std::min(threads, bands));
    // Bands written late hold memory: a few per thread keep them all busy.
    limit_ = static_cast<std::size_t>(2 * threads + 1);
    // A picture of one band has nothing to overlap its deflate with: the
    // caller deflates it, and a tile starts no thread.
    if (bands == 1)
      return;
    try {
      for (int i = 0; i < threads; ++i)
        threads_.emplace_back(&Bands::Deflater, this, i);
    } catch (const std::system_error &e) {
      Stop();
      throw RenderError(ErrorKind::kOutput, std::string("cannot start the PNG's threads: ") + e.what());
    }
    // Only where rows before the last band hold a whole window, so that
    // the window is theirs alone.
    last_start_ = (height_ - 1) / band_rows_ * band_rows_;
    const int window_rows = static_cast<int>((kWindow + row_bytes_ - 1) / row_bytes_);
    if (last_start_ - window_rows > 0)
      early_from_ = last_start_ - window_rows;
  }

  ~Bands() { Stop(); }

  void Row(const std::uint8_t *row) {
    if (rows_in_ == height_)
      throw RenderError(ErrorKind::kOutput, "more rows than the PNG's height");
    if (filling_ == nullptr)
      StartBand();
    Filter(row, filling_->input.get() + filled_);
    filled_ += row_bytes_;
    ++rows_in_;
    const bool complete = filled_ == filling_->total;
    if (complete || filled_ - published_ >= kStreamBytes) {
      {
        std::lock_guard lock(mutex_);
        filling_->size = filled_;
      }
      rows_.notify_all();
      published_ = filled_;
    }
    if (complete)
      EndBand();
  }

  int EarlyRows() const { return height_ - early_from_; }

  // Row y: in order, or the EarlyRows() last ones first, in order, then
  // the others in order.
  void RowAt(int y, const std::uint8_t *row) {
    if (early_in_ == 0 && rows_in_ == 0 && y == early_from_ && y < height_ && y > 0) {
      early_raw_.reserve(static_cast<std::size_t>(last_start_ - early_from_) * (row_bytes_ - 1));
      early_ = std::make_unique<Band>();
      early_->total = row_bytes_ * static_cast<std::size_t>(height_ - last_start_);
      early_->input.reset(new std::uint8_t[early_->total]);
      early_->last = true;
      early_->index = last_start_ / band_rows_;
    }
    if (early_ && early_from_ + early_in_ < height_) {
      if (y != early_from_ + early_in_)
        throw RenderError(ErrorKind::kOutput, "a PNG row out of order");
      EarlyRow(y, row);
      return;
    }
    if (y != rows_in_)
      throw RenderError(ErrorKind::kOutput, "a PNG row out of order");
    Row(row);
    if (!early_ || rows_in_ != early_from_)
      return;
    // The window's rows again, in their place, and the last band after
    // them, deflated already or on its way.
    const std::size_t raw = row_bytes_ - 1;
    for (int k = 0; k < last_start_ - early_from_; ++k)
      Row(early_raw_.data() + static_cast<std::size_t>(k) * raw);
    {
      std::lock_guard lock(mutex_);
      order_.push_back(std::move(early_));
    }
    rows_in_ = height_;
    WriteDone(false);
  }

  void Finish() {
    if (rows_in_ != height_)
      throw RenderError(ErrorKind::kOutput, "the PNG is missing rows");
    WriteDone(true);
    PutChunk(out_, "IEND", {});
  }

private:
  // Bytes of rows a band's thread is woken for.
  static constexpr std::size_t kStreamBytes = 32 * 1024;

  void Filter(const std::uint8_t *row, std::uint8_t *f) const {
    f[0] = PNG_FILTER_VALUE_SUB;
    const std::size_t samples = row_bytes_ - 1;
    std::memcpy(f + 1, row, pixel_bytes_);
    for (std::size_t i = pixel_bytes_; i < samples; ++i)
      f[1 + i] = static_cast<std::uint8_t>(row[i] - row[i - pixel_bytes_]);
  }

  // One of the rows given first: a window row is kept as it is, for its
  // place, and filtered into the window; a last band's row is filtered into
  // that band, which goes to a thread once it is whole.
  void EarlyRow(int y, const std::uint8_t *row) {
    if (y < last_start_) {
      early_raw_.insert(early_raw_.end(), row, row + (row_bytes_ - 1));
      const std::size_t at = early_window_.size();
      early_window_.resize(at + row_bytes_);
      Filter(row, early_window_.data() + at);
    } else {
      Filter(row, early_->input.get() + static_cast<std::size_t>(y - last_start_) * row_bytes_);
    }
    if (++early_in_ < height_ - early_from_)
      return;
    early_->dictionary.assign(early_window_.end() - static_cast<std::ptrdiff_t>(kWindow), early_window_.end());
    early_window_ = {};
    std::lock_guard lock(mutex_);
    early_->size = early_->total;
    pending_.push_back(early_.get());
    work_.notify_one();
  }

  struct Band {
    std::unique_ptr<std::uint8_t[]> input; // filtered rows, `total` bytes
    std::size_t total = 0;
    std::size_t size = 0; // bytes of input filled so far, under the mutex
    std::vector<std::uint8_t> dictionary;
    std::vector<std::uint8_t> output;
    uLong adler = 1;
    int index = 0; // in the picture, from 0
    bool last = false;
    bool done = false;
    std::string error;
  };

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    rows_.notify_all();
    for (std::thread &t : threads_)
      t.join();
    threads_.clear();
  }

  void StartBand() {
    auto band = std::make_unique<Band>();
    const int rows = std::min(band_rows_, height_ - rows_in_);
    band->total = row_bytes_ * static_cast<std::size_t>(rows);
    band->input.reset(new std::uint8_t[band->total]);
    band->last = rows_in_ + rows == height_;
    band->index = rows_in_ / band_rows_;
    band->dictionary = history_;
    filling_ = band.get();
    filled_ = published_ = 0;
    if (threads_.empty()) {
      order_.push_back(std::move(band));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(filling_);
      order_.push_back(std::move(band));
    }
    work_.notify_one();
  }

  void EndBand() {
    const std::uint8_t *in = filling_->input.get();
    const std::size_t size = filling_->total;
    if (size >= kWindow) {
      history_.assign(in + size - kWindow, in + size);
    } else {
      history_.insert(history_.end(), in, in + size);
      if (history_.size() > kWindow)
        history_.erase(history_.begin(), history_.end() - kWindow);
    }
    if (threads_.empty())
      DeflateHere(*filling_);
    filling_ = nullptr;
    WriteDone(false);
  }

  // Writes the bands that are done, in order; waits for more while too many
  // are in flight, or for all of them at the end.
  void WriteDone(bool all) {
    for (;;) {
      std::unique_ptr<Band> band;
      {
        std::unique_lock lock(mutex_);
        if (order_.empty())
          return;
        Band *first = order_.front().get();
        if (!first->done) {
          if (!all && order_.size() <= limit_)
            return;
          done_.wait(lock, [&] { return first->done; });
        }
        band = std::move(order_.front());
        order_.pop_front();
      }
      if (!band->error.empty())
        throw RenderError(ErrorKind::kOutput, "compressing the PNG: " + band->error);
      Emit(*band);
    }
  }

  void Emit(const Band &band) {
    std::uint8_t head[2] = {0, 0};
    std::size_t head_size = 0;
    if (first_) {
      // The zlib header that deflateInit would write for these settings.
      unsigned header = (Z_DEFLATED + ((15 - 8) << 4)) << 8 | 2 << 6;
      header += 31 - header % 31;
      head[0] = static_cast<std::uint8_t>(header >> 8);
      head[1] = static_cast<std::uint8_t>(header);
      head_size = 2;
      first_ = false;
    }
    adler_ = adler32_combine(adler_, band.adler, static_cast<z_off_t>(band.total));
    idat_.insert(idat_.end(), head, head + head_size);
    idat_.insert(idat_.end(), band.output.begin(), band.output.end());
    if (band.last) {
      std::uint8_t check[4];
      PutBigEndian(check, static_cast<std::uint32_t>(adler_));
      idat_.insert(idat_.end(), check, check + 4);
    }
    // Chunks of one size, whatever the bands: a band of few bytes would
    // otherwise cost a chunk's frame of its own.
    std::size_t at = 0;
    while (idat_.size() - at >= kIdatBytes || (band.last && at < idat_.size())) {
      const std::size_t size = std::min(kIdatBytes, idat_.size() - at);
      PutChunk(out_, "IDAT", {{idat_.data() + at, size}});
      at += size;
    }
    idat_.erase(idat_.begin(), idat_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void Deflater(int me) {
    z_stream z{};
    const bool ready = deflateInit2(&z, kLevel, Z_DEFLATED, -15, kMemLevel, kStrategy) == Z_OK;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (stopping_)
        break;
      Band *band = pending_.front();
      pending_.pop_front();
      timeline::Mark("band-begin", me, -1, band->index);
      if (!ready)
        band->error = "cannot start zlib";
      else if (!Deflate(z, *band, lock))
        break; // stopped part-way
      timeline::Mark("band-end", me, -1, band->index);
      band->done = true;
      done_.notify_all();
    }
    lock.unlock();
    if (ready)
      deflateEnd(&z);
  }

  // Deflates the band's rows as the caller fills them, with `lock` held
  // while waiting; false when the writer stopped first.
  bool Deflate(z_stream &z, Band &band, std::unique_lock<std::mutex> &lock) {
    lock.unlock();
    const uInt window = static_cast<uInt>(band.dictionary.size());
    const bool started = deflateReset(&z) == Z_OK &&
                         (window == 0 || deflateSetDictionary(&z, band.dictionary.data(), window) == Z_OK);
    band.output.resize(deflateBound(&z, static_cast<uLong>(band.total)) + 16);
    lock.lock();
    if (!started) {
      band.error = z.msg != nullptr ? z.msg : "zlib refused the band";
      return true;
    }
    std::size_t consumed = 0, used = 0;
    for (;;) {
      rows_.wait(lock, [&] { return stopping_ || band.size > consumed; });
      if (stopping_)
        return false;
      const std::size_t upto = band.size;
      lock.unlock();
      const bool complete = upto == band.total;
      const int flush = !complete ? Z_NO_FLUSH : band.last ? Z_FINISH : Z_SYNC_FLUSH;
      const bool fed = Feed(z, band, consumed, upto, flush, used);
      consumed = upto;
      lock.lock();
      if (!fed || complete)
        break;
    }
    band.output.resize(used);
    return true;
  }

  static void DeflateHere(Band &band) {
    z_stream z{};
    const uInt window = static_cast<uInt>(band.dictionary.size());
    if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, kMemLevel, kStrategy) != Z_OK) {
      band.error = "cannot start zlib";
    } else {
      if (window > 0 && deflateSetDictionary(&z, band.dictionary.data(), window) != Z_OK) {
        band.error = z.msg != nullptr ? z.msg : "zlib refused the band";
      } else {
        band.output.resize(deflateBound(&z, static_cast<uLong>(band.total)) + 16);
        std::size_t used = 0;
        Feed(z, band, 0, band.total, band.last ? Z_FINISH : Z_SYNC_FLUSH, used);
        band.output.resize(used);
      }
      deflateEnd(&z);
    }
    band.done = true;
  }

  static bool Feed(z_stream &z, Band &band, std::size_t from, std::size_t to, int flush,
                   std::size_t &used) {
    band.adler = adler32_z(band.adler, band.input.get() + from, to - from);
    z.next_in = band.input.get() + from;
    z.avail_in = static_cast<uInt>(to - from);
    for (;;) {
      if (used == band.output.size())
        band.output.resize(band.output.size() * 2);
      z.next_out = band.output.data() + used;
      z.avail_out = static_cast<uInt>(band.output.size() - used);
      const int result = deflate(&z, flush);
      used = band.output.size() - z.avail_out;
      if (result == Z_STREAM_END)
        return true;
      if (result != Z_OK && result != Z_BUF_ERROR) {
        band.error = z.msg != nullptr ? z.msg : "zlib failed";
        return false;
      }
      // Output space left after a call means it took all input and, for a
      // flush, wrote everything.
      if (flush != Z_FINISH && z.avail_out > 0 && z.avail_in == 0)
        return true;
    }
  }

  PngBytes out_;
  const std::size_t pixel_bytes_;
  const std::size_t row_bytes_; // filtered, with the filter byte
  const int height_;
  const int band_rows_;
  int rows_in_ = 0;
  // The rows a caller may give first: from early_from_ (height_: none) to
  // the end; the last band begins at last_start_.
  int early_from_ = height_;
  int last_start_ = 0;
  int early_in_ = 0;                       // of them given so far
  std::unique_ptr<Band> early_;            // the last band, until its place in order_
  std::vector<std::uint8_t> early_raw_;    // the window's rows, unfiltered
  std::vector<std::uint8_t> early_window_; // and filtered
  Band *filling_ = nullptr; // owned by order_
  std::size_t filled_ = 0;    // bytes of it the caller has filtered
  std::size_t published_ = 0; // of those, bytes its thread may read
  std::vector<std::uint8_t> history_; // the last window of filtered bytes
  bool first_ = true;
  uLong adler_ = 1;
  std::vector<std::uint8_t> idat_; // compressed bytes not yet in a chunk

  std::mutex mutex_;
  std::condition_variable work_, rows_, done_;
  std::deque<Band *> pending_;                // waiting for a thread
  std::deque<std::unique_ptr<Band>> order_;   // submitted, not yet written
  std::size_t limit_ = 1;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

int PngWriter::BandRowsFor(int width, int depth) {
  const std::size_t row = 1 + static_cast<std::size_t>(std::max(1, width)) * (depth == 16 ? 6 : 3);
  return static_cast<int>(std::max<std::size_t>(1, (kBandBytes + row - 1) / row));
}

PngWriter::PngWriter(std::FILE *file, int width, int height, int depth, const Text &text,
                     const PngOptions &options)
    : PngWriter(
          [file](const std::uint8_t *data, std::size_t size) {
            if (std::fwrite(data, 1, size, file) != size)
              throw RenderError(ErrorKind::kOutput,
                                std::string("writing the PNG: ") + std::strerror(errno));
          },
          width, height, depth, text, options) {}

PngWriter::PngWriter(PngBytes out, int width, int height, int depth, const Text &text,
                     const PngOptions &options) {
  const std::string header = PngHeader(width, height, depth, text);
  out(reinterpret_cast<const std::uint8_t *>(header.data()), header.size());
  bands_ = std::make_unique<Bands>(std::move(out), width, height, depth, options);
}

PngWriter::~PngWriter() = default;

void PngWriter::WriteRow(const std::uint8_t *row) { bands_->Row(row); }

void PngWriter::WriteRow(int y, const std::uint8_t *row) { bands_->RowAt(y, row); }

int PngWriter::EarlyRows() const { return bands_->EarlyRows(); }

void PngWriter::Finish() {
  bands_->Finish();
  timeline::Mark("writer-finished");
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
  return ReadTextWith(keyword, [&](png_structp png) { png_init_io(png, file.get()); });
}

std::optional<std::string> ReadPngTextFromMemory(std::string_view bytes, const std::string &keyword) {
  MemorySource source{bytes};
  return ReadTextWith(keyword, [&](png_structp png) { png_set_read_fn(png, &source, ReadFromMemory); });
}

} // namespace orbitshade

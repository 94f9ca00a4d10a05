// SPDX-License-Identifier: MIT
#include "output/png_text.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include <zlib.h>

namespace orbitshade {

namespace {

// Inflates one zlib stream, or nothing when it is damaged, ends early or
// holds more than kMaxPngText. A first pass measures, so that the text is
// allocated once at its size.
std::optional<std::string> Inflate(std::string_view in) {
  auto run = [&](char *out, std::size_t room) -> std::optional<std::size_t> {
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
      return std::nullopt;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char scratch[16384];
    std::size_t total = 0;
    int status = Z_OK;
    // Z_BUF_ERROR: no progress, so the stream ends early.
    while (status == Z_OK && total <= kMaxPngText) {
      const std::size_t step = out != nullptr ? std::min(room - total, sizeof scratch) : sizeof scratch;
      z.next_out = reinterpret_cast<Bytef *>(out != nullptr ? out + total : scratch);
      z.avail_out = static_cast<uInt>(step);
      status = inflate(&z, Z_NO_FLUSH);
      total += step - z.avail_out;
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END || total > kMaxPngText)
      return std::nullopt;
    return total;
  };
  const std::optional<std::size_t> size = run(nullptr, 0);
  if (!size)
    return std::nullopt;
  std::string text(*size, '\0');
  if (run(text.data(), text.size()) != size)
    return std::nullopt;
  return text;
}

// A chunk's keyword and its text, or nothing when the chunk is not well
// formed in the ways the PNG format sets out.
std::optional<std::pair<std::string, std::string>> Decode(const png_unknown_chunk &chunk) {
  const std::string_view name(reinterpret_cast<const char *>(chunk.name), 4);
  std::string_view data(reinterpret_cast<const char *>(chunk.data), chunk.data ? chunk.size : 0);
  const std::size_t nul = data.find('\0');
  if (nul == 0 || nul > 79 || nul == std::string_view::npos)
    return std::nullopt;
  std::string keyword(data.substr(0, nul));
  data.remove_prefix(nul + 1);
  if (name == "tEXt")
    return std::pair(std::move(keyword), std::string(data));
  if (name == "zTXt") {
    if (data.empty() || data[0] != 0)
      return std::nullopt;
    std::optional<std::string> text = Inflate(data.substr(1));
    if (!text)
      return std::nullopt;
    return std::pair(std::move(keyword), std::move(*text));
  }
  // iTXt: a compression flag and method, a language tag and a translated
  // keyword, each ended by a NUL, then the text.
  if (data.size() < 2 || data[0] > 1 || data[1] != 0)
    return std::nullopt;
  const bool compressed = data[0] == 1;
  data.remove_prefix(2);
  for (int field = 0; field < 2; ++field) {
    const std::size_t end = data.find('\0');
    if (end == std::string_view::npos)
      return std::nullopt;
    data.remove_prefix(end + 1);
  }
  if (!compressed)
    return std::pair(std::move(keyword), std::string(data));
  std::optional<std::string> text = Inflate(data);
  if (!text)
    return std::nullopt;
  return std::pair(std::move(keyword), std::move(*text));
}

int OnChunk(png_structp png, png_unknown_chunkp chunk) {
  auto &texts = *static_cast<PngTexts *>(png_get_user_chunk_ptr(png));
  // Unwanted keywords cost nothing more than libpng's read.
  const std::string_view data(reinterpret_cast<const char *>(chunk->data), chunk->data ? chunk->size : 0);
  if (!texts.keyword.empty() && data.substr(0, data.find('\0')) != texts.keyword)
    return 1;
  try {
    std::optional<std::pair<std::string, std::string>> text = Decode(*chunk);
    // Of one keyword, the last chunk counts.
    if (text && !texts.keyword.empty()) {
      texts.texts.clear();
      texts.bytes = 0;
    }
    if (text && text->second.size() <= kMaxPngTexts - texts.bytes) {
      texts.bytes += text->second.size();
      texts.texts.push_back(std::move(*text));
    }
  } catch (...) {
    // no memory: dropped, as libpng drops a chunk it cannot hold
  }
  return 1; // handled: libpng keeps nothing of it
}

} // namespace

void CollectPngTexts(png_structp png, PngTexts &texts) {
  static constexpr png_byte kChunks[] = "tEXt\0zTXt\0iTXt";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kChunks, 3);
  png_set_read_user_chunk_fn(png, &texts, OnChunk);
  // libpng hands an unknown chunk on even when its CRC is wrong, with only
  // a warning: quitting on one keeps a damaged text from being read.
  png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
}

} // namespace orbitshade

// SPDX-License-Identifier: MIT
#include "output/savers.h"

#include <algorithm>
#include <cctype>

#include "output/exr_file.h"
#include "output/png_sink.h"

namespace orbitshade {

namespace {

// Forwards each call to a PngFileSink. WriteOutputs keeps the base's empty body, so outputs handed
// to this saver are dropped.
class PngSaver final : public PictureSaver {
public:
  explicit PngSaver(const PictureFileSetup &setup) : sink_(setup.target, setup.width, setup.height, setup.depth, setup.text) {}
  void WriteRow(int y, const std::uint8_t *pixels) override { sink_.WriteRow(y, pixels); }
  int EarlyRows() const override { return sink_.EarlyRows(); }
  void Commit() override { sink_.Commit(); }

private:
  PngFileSink sink_;
};

// Suffixes must be lower case with their dot, since SaverFor compares them exactly with a lowered
// one. The order here is also the order SaverSuffixes lists.
constexpr Saver kSavers[] = {
    {".png", "PNG", [](const PictureFileSetup &setup) -> std::unique_ptr<PictureSaver> {
       return std::make_unique<PngSaver>(setup);
     }},
    {".exr", "OpenEXR", &OpenExrSaver, true, &ExrSaverBytes},
};

constexpr PictureReader kPictureReaders[] = {
    {"PNG", IsPngFile, [](const std::string &path) { return ReadPngText(path, kParamsKeyword); }},
    {"OpenEXR", IsExrFile,
     [](const std::string &path) { return ReadExrText(path, kParamsKeyword, kMaxParamsBytes); }},
};

} // namespace

std::span<const Saver> Savers() { return kSavers; }

std::span<const PictureReader> PictureReaders() { return kPictureReaders; }

const Saver *SaverFor(const std::filesystem::path &path) {
  // Only the last suffix counts: "a.b.PNG" gives ".PNG", then ".png". A file named just ".png" has
  // no extension, so it ends in null.
  std::string suffix = path.extension().string();
  // tolower is undefined for negative values, hence the unsigned char.
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Saver &saver : kSavers)
    if (saver.suffix == suffix)
      return &saver;
  return nullptr;
}

std::string SaverSuffixes() {
  std::string list;
  // Gives ".png", then ".png, .exr".
  for (const Saver &saver : kSavers)
    list += (list.empty() ? "" : ", ") + std::string(saver.suffix);
  return list;
}

} // namespace orbitshade

// SPDX-License-Identifier: MIT
// Picture files by the suffix of their name. Each saver is a file of its
// own, registered once in savers.cpp, with the reader that finds the
// description in its pictures again; PNG is the default, and the only one
// that pieces are written in. OpenEXR keeps the plug-in's raw outputs too.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "description/parameter_file.h"
#include "pixels/row_sink.h"

namespace orbitshade {

// A picture file being written: rows in the picture's RGB format, then
// Commit(), which puts the file under its name. Destroyed uncommitted, it
// leaves nothing behind and never touches an existing file.
class PictureSaver : public RowSink {
public:
  virtual void Commit() = 0;
  // Row `y`'s outputs before its RGB row, for the savers that keep them
  // (Saver::outputs): the `supersample` rows of the sample grid that the
  // row covers (SampleGridRows), each width * supersample samples.
  virtual void WriteOutputs(int /*y*/, const OrbitOutputs * /*outputs*/) {}
};

struct PictureFileSetup {
  std::filesystem::path target;
  int width = 0;
  int height = 0;
  int depth = 8;
  int supersample = 1; // samples a pixel on each side, for the outputs
  // Keyword and text: the description it renders again from, and more.
  std::vector<std::pair<std::string, std::string>> text;
};

struct Saver {
  std::string_view suffix; // lower case, with its dot
  std::string_view name;   // for messages
  // Throws RenderError (output) when the file cannot be started.
  std::unique_ptr<PictureSaver> (*open)(const PictureFileSetup &setup);
  // Keeps the plug-in's outputs of every sample: never a piece.
  bool outputs = false;
  // The bytes the saver holds while it writes, beside the rows it is
  // handed; none when null.
  double (*held_bytes)(const PictureFileSetup &setup) = nullptr;
};

std::span<const Saver> Savers();

// The saver for `path`'s suffix, in any case; null for none.
const Saver *SaverFor(const std::filesystem::path &path);

// The suffixes a picture's name may end in, for messages: ".png".
std::string SaverSuffixes();

// What reads a description back from each kind of picture the savers
// write.
std::span<const PictureReader> PictureReaders();

} // namespace orbitshade

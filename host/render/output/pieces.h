// SPDX-License-Identifier: MIT
// A picture split into pieces that separate processes or hosts render, and
// the checks that put them back together. A piece is a band of whole rows:
// the join then reads one piece at a time, row by row, and needs memory for
// a row, not for the picture.
//
// A piece is a PNG of its rectangle. It carries the whole picture's text
// chunks (its parameters among them, so a piece renders the whole picture
// again), and a chunk of its own that says which piece it is and holds a
// digest of the parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "job_control.h"
#include "output/png_io.h"
#include "description/scene.h"
#include "pixels/row_sink.h"

namespace orbitshade {

inline constexpr const char kPieceKeyword[] = "orbitshade-piece";

// Piece `index` (1 to count) of a split into `count`.
struct PieceIndex {
  int index = 1;
  int count = 1;
  friend bool operator==(const PieceIndex &, const PieceIndex &) = default;
};

// Reads "I/N". Throws RenderError (usage).
PieceIndex ParsePieceIndex(std::string_view text);

// Refuses a split the view cannot have: more pieces than rows. Throws
// RenderError (usage).
void CheckSplit(const View &view, PieceIndex piece);

// What a piece's default file name adds to the picture's: "-piece-03-of-16".
std::string PieceFileSuffix(PieceIndex piece);

// The rows of the piece: bands whose heights differ by one row at most.
PixelRect PieceRect(const View &view, PieceIndex piece);

// Lower-case hex SHA-256 of the parameter text a picture carries.
std::string ParametersDigest(std::string_view parameters_text);

struct PieceRecord {
  PieceIndex piece;
  PixelRect rect;
  std::string digest;
};

// The text of a piece's own chunk, and back. ParsePieceRecord throws
// RenderError (bad input file).
std::string PieceRecordText(const PieceRecord &record);
PieceRecord ParsePieceRecord(std::string_view text);

// The text chunks of piece `piece` of the picture whose chunks are
// `picture_text` (the parameters first).
PngWriter::Text PieceText(const PngWriter::Text &picture_text, const View &view, PieceIndex piece);

// A set of piece files checked to be one picture, each piece once.
struct PieceSet {
  PngWriter::Text picture_text; // the whole picture's chunks, as a render writes them
  Scene scene;
  std::vector<std::string> files; // in row order
};

// Reads the pieces' headers and checks that they are one picture, covered
// exactly once. Throws RenderError (bad input file) naming the piece: not a
// piece, damaged, of another picture, duplicated, overlapping or missing.
PieceSet CheckPieces(const std::vector<std::string> &files);

// Streams the pieces' rows, in order, into `sink` (width * 3 or 6 bytes a
// row). Throws RenderError: bad input file when a piece cannot be decoded,
// cancelled within a row once `cancel` is set.
void ReadPieceRows(const PieceSet &set, RowSink &sink, std::stop_token stop = {});

} // namespace orbitshade

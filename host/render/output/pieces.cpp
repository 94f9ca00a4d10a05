// SPDX-License-Identifier: MIT
#include "output/pieces.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <openssl/evp.h>

#include "description/parameter_file.h"
#include "output/png_reader.h"
#include "render_error.h"

namespace orbitshade {

namespace {

// Puts the file's name before the reason, so that a user who joins many pieces sees which one to
// look at. It does not return, so callers go on as if the check had passed.
[[noreturn]] void Refuse(const std::string &file, const std::string &what) {
  throw RenderError(ErrorKind::kBadInputFile, file + ": " + what);
}

// True only when the whole text is one number that fits an int: "3x", "+3", " 3" and an empty text
// fail. "-3" passes, so callers check the range themselves.
bool WholeNumber(std::string_view text, int &value) {
  const char *last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value);
  return !text.empty() && error == std::errc() && end == last;
}

// Both ends are included and rows count from 0: y 2 and height 3 give "rows 2 to 4".
std::string Rows(const PixelRect &r) {
  return "rows " + std::to_string(r.y) + " to " + std::to_string(r.y + r.height - 1);
}

std::string Name(PieceIndex p) { return std::to_string(p.index) + "/" + std::to_string(p.count); }

// `picture_text` leaves out the piece's own chunk, so pieces of one picture hold equal text and
// can be compared directly.
struct Piece {
  std::string file;
  PieceRecord record;
  PngWriter::Text picture_text;
  int width, height, depth;
  bool rgb;
};

} // namespace

PieceIndex ParsePieceIndex(std::string_view text) {
  const auto slash = text.find('/');
  PieceIndex p;
  // The order matters: the slash is looked for before the text is cut at it, and both numbers are
  // read before they are compared. "3/16" passes; "0/4", "5/4" and "1/2/3" do not, the last
  // because "2/3" is no whole number.
  if (slash == std::string_view::npos || !WholeNumber(text.substr(0, slash), p.index) ||
      !WholeNumber(text.substr(slash + 1), p.count) || p.count < 1 || p.index < 1 ||
      p.index > p.count)
    throw RenderError(ErrorKind::kUsage, "tile", "'" + std::string(text) + "' is not I/N with I from 1 to N");
  return p;
}

void CheckSplit(const View &view, PieceIndex piece) {
  if (piece.count > view.pixels_high)
    throw RenderError(ErrorKind::kUsage, "tile",
                      std::to_string(piece.count) + " pieces of a picture " + std::to_string(view.pixels_high) +
                          " rows high; pieces are bands of at least one row");
}

std::string PieceFileSuffix(PieceIndex piece) {
  const std::string count = std::to_string(piece.count);
  std::string index = std::to_string(piece.index);
  // An index is at most its count, so it has no more digits and the subtraction cannot wrap. Piece
  // 3 of 16 becomes "03", which makes the names sort in piece order.
  index.insert(0, count.size() - index.size(), '0');
  return "-piece-" + index + "-of-" + count;
}

PixelRect PieceRect(const View &view, PieceIndex piece) {
  // Wide arithmetic, because rows times index can exceed an int. A piece ends by the same formula
  // that starts the next, so rounding leaves no gap or overlap: 10 rows in 3 pieces start at 0, 3
  // and 6, with heights 3, 3 and 4.
  const long long rows = view.pixels_high;
  const int first = static_cast<int>(rows * (piece.index - 1) / piece.count);
  const int end = static_cast<int>(rows * piece.index / piece.count);
  return {0, first, view.pixels_wide, end - first};
}

std::string ParametersDigest(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw RenderError(ErrorKind::kInternal, "cannot compute a SHA-256 digest");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits a byte, high half first, so the 32 bytes give 64 characters and equal digests are
  // equal strings.
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string PieceRecordText(const PieceRecord &r) {
  return "piece=" + Name(r.piece) + "\nrect=[" + std::to_string(r.rect.x) + "," +
         std::to_string(r.rect.y) + "," + std::to_string(r.rect.width) + "," +
         std::to_string(r.rect.height) + "]\nsha256=" + r.digest + "\n";
}

PieceRecord ParsePieceRecord(std::string_view text) {
  PieceRecord r;
  bool piece = false, rect = false, digest = false;
  // Keys other than these three are passed over, and so is a known key with the wrong number of
  // values, which then counts as absent.
  for (const ParameterItem &item : ParseParameterText(text)) {
    if (item.key == "piece" && item.values.size() == 1) {
      try {
        r.piece = ParsePieceIndex(item.values[0]);
      } catch (const RenderError &) {
        // Leaves `piece` false, so a bad index is reported below as a damaged record and not as a
        // usage error.
        break;
      }
      piece = true;
    } else if (item.key == "rect" && item.values.size() == 4) {
      // Any int is accepted here, even a negative one; CheckRectangles later compares the
      // rectangle with the one the index gives.
      rect = WholeNumber(item.values[0], r.rect.x) && WholeNumber(item.values[1], r.rect.y) &&
             WholeNumber(item.values[2], r.rect.width) && WholeNumber(item.values[3], r.rect.height);
    } else if (item.key == "sha256" && item.values.size() == 1) {
      r.digest = item.values[0];
      digest = true;
    }
  }
  if (!piece || !rect || !digest)
    throw RenderError(ErrorKind::kBadInputFile, "a damaged piece record");
  return r;
}

PngWriter::Text PieceText(const PngWriter::Text &picture_text, const View &view, PieceIndex piece) {
  PngWriter::Text text = picture_text;
  // The digest covers the first chunk's text, so `picture_text` must not be empty. The record goes
  // last, which keeps the parameters in front.
  text.emplace_back(kPieceKeyword, PieceRecordText({piece, PieceRect(view, piece),
                                                    ParametersDigest(picture_text.front().second)}));
  return text;
}

namespace {

// A piece file's header, its record and the picture's text, checked against
// the record's digest.
Piece ReadPiece(const std::string &file) {
  const PngReader png(file);
  const std::string *record = png.Text(kPieceKeyword);
  if (record == nullptr)
    Refuse(file, "not a piece of an orbitshade picture");
  Piece p{file, {}, {}, png.width(), png.height(), png.depth(), png.rgb()};
  try {
    p.record = ParsePieceRecord(*record);
  } catch (const RenderError &e) {
    Refuse(file, e.what());
  }
  // The chunks keep their order, since the checks below and PictureMember take the front one to be
  // the parameters.
  for (const auto &chunk : png.text())
    if (chunk.first != kPieceKeyword)
      p.picture_text.push_back(chunk);
  if (p.picture_text.empty() || p.picture_text.front().first != kParamsKeyword)
    Refuse(file, "a piece without the picture's parameters");
  if (ParametersDigest(p.picture_text.front().second) != p.record.digest)
    Refuse(file, "its parameters do not match their digest: the piece is damaged");
  return p;
}

// The first piece of the picture most pieces belong to (the first piece's
// on a tie), once every piece is known to be of it.
const Piece &PictureMember(const std::vector<Piece> &pieces) {
  std::map<PngWriter::Text, int> votes;
  for (const Piece &p : pieces)
    ++votes[p.picture_text];
  const PngWriter::Text *picture = &pieces.front().picture_text;
  // `*picture` is already a key, so the lookup inserts nothing while the map is walked. Only a
  // strictly larger count replaces the first piece's picture, which settles a tie in its favour.
  for (const auto &[text, count] : votes)
    if (count > votes[*picture])
      picture = &text;
  const Piece *member = nullptr;
  for (const Piece &p : pieces)
    if (p.picture_text == *picture) {
      member = &p;
      break;
    }
  // Equal front chunks mean equal parameters, so the difference then lies in the chunks after
  // them.
  for (const Piece &p : pieces)
    if (p.picture_text != *picture)
      Refuse(p.file, p.picture_text.front() == picture->front()
                         ? "written by another orbitshade or with another title than " + member->file
                         : "a piece of another picture than " + member->file);
  // Refers into `pieces`, so the vector must outlive the result and not grow meanwhile.
  return *member;
}

Scene PictureScene(const Piece &member) {
  RenderParameters parameters;
  try {
    ApplyParameterText(parameters, member.picture_text.front().second, true, nullptr);
    CheckValid(parameters.scene);
  } catch (const RenderError &e) {
    Refuse(member.file, std::string("its parameters cannot be used: ") + e.what());
  }
  return parameters.scene;
}

// Each piece's rectangle is the one its index gives, and its pixels fill it.
void CheckRectangles(const std::vector<Piece> &pieces, const Scene &scene) {
  const View &view = scene.view;
  for (const Piece &p : pieces) {
    const PieceIndex index = p.record.piece;
    // The count is tested first because a split into more pieces than rows would give some of them
    // no rows.
    if (index.count > view.pixels_high || !(p.record.rect == PieceRect(view, index)))
      Refuse(p.file, "its rectangle is not piece " + Name(index) + " of the picture: the piece is damaged");
    if (!p.rgb || p.width != p.record.rect.width || p.height != p.record.rect.height || p.depth != scene.depth)
      Refuse(p.file, "its pixels do not fill its rectangle: the piece is damaged");
  }
}

// The pieces' files from the top row down, once they are known to cover
// every row exactly once.
std::vector<std::string> FilesInRowOrder(const std::vector<Piece> &pieces, const View &view) {
  std::vector<const Piece *> order;
  for (const Piece &p : pieces)
    order.push_back(&p);
  // Equal rectangles end up side by side, where the loop below finds duplicates; the stable sort
  // makes the file given later the one refused.
  std::stable_sort(order.begin(), order.end(), [](const Piece *a, const Piece *b) {
    return a->record.rect.y != b->record.rect.y ? a->record.rect.y < b->record.rect.y
                                                : a->record.rect.height < b->record.rect.height;
  });
  // Pieces of different splits may be joined if they fit: of 8 rows, 1/2 covers 0 to 3, and 3/4
  // and 4/4 the rest. A gap can then be named only by its rows.
  const bool one_split = std::all_of(pieces.begin(), pieces.end(), [&](const Piece &p) {
    return p.record.piece.count == pieces.front().record.piece.count;
  });
  auto missing = [&](int first, int end) {
    const PixelRect gap{0, first, view.pixels_wide, end - first};
    if (one_split) {
      const int count = pieces.front().record.piece.count;
      // Names the piece that starts where the gap does, though the rows printed span the whole
      // gap. With only 3/3 of 10 rows, it reports piece 1/3 and rows 0 to 5.
      for (int i = 1; i <= count; ++i)
        if (PieceRect(view, {i, count}).y == first)
          throw RenderError(ErrorKind::kBadInputFile,
                            "join: piece " + Name({i, count}) + " is missing (" + Rows(gap) + ")");
    }
    throw RenderError(ErrorKind::kBadInputFile, "join: " + Rows(gap) + " are in no piece");
  };
  std::vector<std::string> files;
  // The first row not covered yet.
  int next = 0;
  const Piece *previous = nullptr;
  for (const Piece *p : order) {
    const PixelRect &r = p->record.rect;
    // Must come before the overlap test, which a duplicate would also fail with a less helpful
    // message.
    if (previous != nullptr && r == previous->record.rect)
      Refuse(p->file, "the same piece " + Name(p->record.piece) + " as " + previous->file);
    // `previous` is set here: checked rectangles start at row 0 or later, so the first piece
    // cannot be below `next`.
    if (r.y < next)
      Refuse(p->file, "overlaps " + previous->file + " (" + Rows(r) + " against " +
                          Rows(previous->record.rect) + ")");
    if (r.y > next)
      missing(next, r.y);
    next = r.y + r.height;
    previous = p;
    files.push_back(p->file);
  }
  // A gap at the bottom has no piece after it to reveal it in the loop.
  if (next < view.pixels_high)
    missing(next, view.pixels_high);
  return files;
}

} // namespace

PieceSet CheckPieces(const std::vector<std::string> &files) {
  if (files.empty())
    throw RenderError(ErrorKind::kUsage, "join: no pieces given");
  std::vector<Piece> pieces;
  for (const std::string &file : files)
    pieces.push_back(ReadPiece(file));
  const Piece &member = PictureMember(pieces);
  PieceSet set;
  set.picture_text = member.picture_text;
  set.scene = PictureScene(member);
  // Has to precede FilesInRowOrder, which relies on the recorded rectangles.
  CheckRectangles(pieces, set.scene);
  set.files = FilesInRowOrder(pieces, set.scene.view);
  return set;
}

void ReadPieceRows(const PieceSet &set, RowSink &sink, std::stop_token stop) {
  const View &view = set.scene.view;
  // One row of three samples a pixel: 100 pixels at depth 16 take 600 bytes.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(view.pixels_wide) * 3 * (set.scene.depth / 8));
  int y = 0;
  for (const std::string &file : set.files) {
    // Each file is opened again after CheckPieces, so its header is compared once more with the
    // picture the buffer was sized for.
    PngReader png(file);
    if (png.width() != view.pixels_wide || png.depth() != set.scene.depth)
      Refuse(file, "changed while it was being joined");
    // `y` runs on across the files, while `i` restarts in each.
    for (int i = 0; i < png.height() && y < view.pixels_high; ++i, ++y) {
      if (stop.stop_requested())
        throw RenderError(ErrorKind::kCancelled, "join: cancelled");
      png.ReadRow(row.data());
      sink.WriteRow(y, row.data());
    }
  }
  // Reached with too few rows when a file has become shorter since the check; the sink has already
  // received the rows before that.
  if (y != view.pixels_high)
    throw RenderError(ErrorKind::kBadInputFile, "join: the pieces changed while they were being joined");
}

} // namespace orbitshade

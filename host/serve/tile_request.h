// SPDX-License-Identifier: MIT
// What an explorer request asks for, read from its path and query alone:
// no server is needed to parse one, so the parser can be tested and fuzzed
// on its own. Query keys are the parameter table's keys; pairs are written
// "a,b". Everything a request says is checked here, as the command line
// checks it, before any work is done.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pixels/pixel_rect.h"
#include "session/picture.h"
#include "session/plugin_catalog.h"
#include "session/session.h"

namespace orbitshade::serve {

using Query = std::multimap<std::string, std::string, std::less<>>;

// Side of a tile in pixels; level z of a view is a square picture of
// kTileSize * 2^z pixels, so every tile is a rectangle of one picture.
inline constexpr int kTileSize = 256;
// The deepest level whose picture the render library accepts.
inline constexpr int kMaxLevel = 9;
static_assert((kTileSize << kMaxLevel) <= kMaxDimension);

// What the server was started with; a request may not ask for more.
using Limits = RequestLimits;

// A refused request: the HTTP status and a message for the page. A NUL
// in the message (from a value the query gave) is written \0, so that the
// message is whole as text.
class RequestError : public std::runtime_error {
public:
  RequestError(int status, const std::string &message) : std::runtime_error(Visible(message)), status_(status) {}
  int status() const { return status_; }

private:
  static std::string Visible(const std::string &message) {
    std::string out;
    for (const char c : message)
      c == '\0' ? out += "\\0" : out += c;
    return out;
  }
  int status_;
};

struct ViewRequest {
  Session session; // the method's preset under what the query says
};

// Whose request it is and how soon it is wanted among that client's
// requests: `client`, any text one page sends with all of its requests, and
// for a tile `order`, its distance from the screen's centre (lower first).
// A range or an orbit goes before its client's tiles, which the page holds
// back until the range is in. Neither changes what is rendered, nor a
// cache's key.
struct Urgency {
  std::uint64_t client = 0; // 0: none given
  double order = 0;
};

// The render a query describes: the plug-in by listed name (never a path),
// then every other key of a picture, over the method's preset. Throws
// RequestError (400, or 413 for a picture larger than the limits allow).
ViewRequest ParseViewQuery(const Query &query, const PluginCatalog &plugins, const Limits &limits);

struct TileAddress {
  int z = 0;
  int x = 0;
  int y = 0;
};

// "z/x/y.png", the part of the path after the tile prefix. Throws
// RequestError (400; 404 for a path of another shape).
TileAddress ParseTilePath(std::string_view path);

struct TileRequest {
  ViewRequest view;  // the square picture of the tile's level
  TileAddress tile;
  PixelRect whole;   // the tile, of that picture
  PixelRect rect;    // the part asked for: the whole tile, or its crop
  // `pass=kept`: the part at half the supersampling, from the samples kept
  // of the level before, if they are.
  bool from_kept = false;
  // `recolour=1`: only what the server holds, the tile or its kept samples
  // under a fixed range and limit; nothing is run for it. A page repainting
  // a picture it is about to replace would rather keep the old colours than
  // queue orbits before the new picture's.
  bool recolour = false;
  // `pass=8`, 4, 2 or 1: the part at one sample a pixel on every 8th ... 1st
  // column and row, a picture of the pixels kPasses[0 .. pass - 1] compute
  // (PassStep(pass) apart); 0, the tile itself.
  int pass = 0;
  std::string key;   // the canonical description, for the cache
  Scene level0; // the level-0 picture, whose colours tiles without a range share
  Urgency urgency;
};

// Orders apart a tile's passes are: more than any distance on a screen.
inline constexpr double kPassOrder = 1e7;

// The side of the block of pixels one pixel of a pass's picture stands for.
inline int PassStep(int pass) { return kPasses[pass - 1].step; }

// A tile: the query's view becomes level 0 (its width and height are not
// used), split 2^z x 2^z. With `crop` X0,Y0,X1,Y1, only that part of the
// tile, in its pixels: what the screen shows of an edge tile. Throws
// RequestError.
TileRequest ParseTileRequest(std::string_view tile_path, const Query &query, const PluginCatalog &plugins,
                             const Limits &limits);

// The level-z picture of a view: the same centre and plane width over
// kTileSize * 2^z pixels a side, one sample density for every level.
Scene LevelScene(const Scene &view, int z);

struct RangeRequest {
  ViewRequest view;
  // With `level` and `window`: the part of the view's level-`level`
  // picture that a screen shows (X0,Y0,X1,Y1 in its pixels), previewed at
  // the deepest level at which that part fits the preview size, around the
  // tiles' centre; without them, the view's own preview.
  std::optional<PreviewPass> pass;
  int pass_level = 0; // the level the pass is of
  double samples = 0; // the screen's (the window's, or the view's), supersampled
  std::string key; // the pass's, for the cache
  Urgency urgency;
};

// A colour range: the view's query, and optionally `level` and `window`.
// Throws RequestError.
RangeRequest ParseRangeRequest(const Query &query, const PluginCatalog &plugins, const Limits &limits);

struct OrbitRequest {
  ViewRequest view;
  PlanePoint point; // `point`, RE,IM, as exact as `center`
  Urgency urgency;
};

// An orbit inspector's point: the view's query, `point`, and optionally
// `level`, whose picture's sample spacing the point's then has (else the
// view's own). Throws RequestError.
OrbitRequest ParseOrbitRequest(const Query &query, const PluginCatalog &plugins, const Limits &limits);

} // namespace orbitshade::serve

// SPDX-License-Identifier: MIT
#include "tile_request.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include "description/decimal.h"
#include "description/palette.h"

namespace orbitshade::serve {

namespace {

[[noreturn]] void Refuse(const std::string &message) { throw RequestError(400, message); }

// What a refused description is for a client: a status and a message that
// names keys as the query does.
RequestError RequestErrorOf(const RenderError &e) {
  // Whole, not what(): a value the query gave may hold a NUL.
  return RequestError(e.kind() == ErrorKind::kTooLarge ? 413 : 400,
                      e.Spelled([](std::string_view key) { return std::string(key); }));
}

std::vector<std::string> Values(const Parameter &p, const std::string &text) {
  if (p.values != 2)
    return p.values == 0 && text.empty() ? std::vector<std::string>{} : std::vector<std::string>{text};
  const auto comma = text.find(',');
  if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos)
    Refuse(std::string(p.key) + ": '" + text + "' is not a pair a,b");
  return {text.substr(0, comma), text.substr(comma + 1)};
}

int Whole(std::string_view text, const char *what) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    throw RequestError(400, std::string("tile ") + what + ": '" + std::string(text) + "' is not a whole number");
  return value;
}

// The query's keys as a source of settings; a key given twice is refused.
DescriptionSource QuerySource(const Query &query) {
  DescriptionSource source{SourceKind::kQuery, {}, {}};
  for (auto it = query.begin(); it != query.end(); ++it) {
    const auto &[key, text] = *it;
    if (std::next(it) != query.end() && std::next(it)->first == key)
      Refuse(key + ": given more than once");
    const Parameter *parameter = FindParameter(key);
    if (parameter == nullptr)
      Refuse(key + ": not a parameter of a picture");
    source.items.push_back({key, Values(*parameter, text), 0});
  }
  return source;
}

// A picture other than the view's own (a level, a pass), checked as the
// view was.
void CheckScene(const Scene &scene) {
  try {
    CheckValid(scene);
  } catch (const RenderError &e) {
    throw RequestErrorOf(e);
  }
}

} // namespace

ViewRequest ParseViewQuery(const Query &query, const PluginCatalog &plugins, const Limits &limits) {
  if (query.find("plugin") == query.end())
    Refuse("plugin: missing; /api/plugins lists the plug-ins");
  ViewRequest request;
  try {
    request.session = OpenSession({{}, {QuerySource(query)}, {}}, plugins);
    Scene &s = request.session.parameters.scene;
    // A palette comes from the page itself, never from a file of the
    // server's; an inline one must read.
    Palette::FromOption(s.colour.palette);
    CheckLimits(s, limits);
    // What the command line renders with a warning (an empty trap band)
    // shows nothing here: refused, with the warning's words.
    if (!request.session.warnings.empty())
      throw RenderError(ErrorKind::kBadValue, request.session.warnings.front());
    // The constant of a Julia form is unused by the others: one description
    // per picture, whatever the page kept from an earlier map.
    if (!s.map.julia)
      s.map.julia_c = RenderParameters{}.scene.map.julia_c;
  } catch (const RenderError &e) {
    throw RequestErrorOf(e);
  }
  return request;
}

TileAddress ParseTilePath(std::string_view path) {
  TileAddress t;
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto end = path.find(i < 2 ? '/' : '.');
    if (end == std::string_view::npos)
      throw RequestError(404, "no such tile path");
    parts[i] = path.substr(0, end);
    path.remove_prefix(end + 1);
  }
  if (path != "png")
    throw RequestError(404, "no such tile path");
  t.z = Whole(parts[0], "level");
  t.x = Whole(parts[1], "column");
  t.y = Whole(parts[2], "row");
  if (t.z < 0 || t.z > kMaxLevel)
    Refuse("tile level " + std::to_string(t.z) + " is outside 0 to " + std::to_string(kMaxLevel));
  const int side = 1 << t.z;
  if (t.x < 0 || t.x >= side || t.y < 0 || t.y >= side)
    Refuse("tile " + std::to_string(t.x) + "," + std::to_string(t.y) + " is outside level " +
           std::to_string(t.z) + "'s 0 to " + std::to_string(side - 1));
  return t;
}

Scene LevelScene(const Scene &view, int z) {
  Scene s = view;
  s.view.pixels_wide = s.view.pixels_high = kTileSize << z;
  return s;
}

namespace {
Query Without(const Query &query, std::initializer_list<const char *> keys, std::map<std::string, std::string> &taken);
std::vector<int> Numbers(const std::string &key, const std::string &text, std::size_t count);
Urgency UrgencyOf(std::map<std::string, std::string> &own, double unordered);
} // namespace

TileRequest ParseTileRequest(std::string_view tile_path, const Query &query, const PluginCatalog &plugins,
                             const Limits &limits) {
  TileRequest t;
  t.tile = ParseTilePath(tile_path);
  std::map<std::string, std::string> own;
  t.view = ParseViewQuery(Without(query, {"crop", "pass", "client", "order", "recolour"}, own), plugins, limits);
  Scene &scene = t.view.session.parameters.scene;
  if (own.count("pass") != 0) {
    const std::string &pass = own["pass"];
    for (int p = 1; p < kPassCount && t.pass == 0; ++p)
      if (pass == std::to_string(PassStep(p)))
        t.pass = p;
    if (pass == "kept")
      t.from_kept = true;
    else if (t.pass == 0)
      Refuse("pass: '" + pass.substr(0, 40) + "' is not kept, 8, 4, 2 or 1");
    // One sample a pixel is all of a pixel's samples.
    if (scene.view.supersample == 1 && t.pass == kPassCount - 1)
      t.pass = 0;
  }
  if (own.count("recolour") != 0) {
    if (own["recolour"] != "1")
      Refuse("recolour: '" + own["recolour"].substr(0, 40) + "' is not 1");
    if (t.from_kept)
      Refuse("recolour: a first paint from the level before is already only what is kept");
    t.recolour = true;
  }
  t.urgency = UrgencyOf(own, 0);
  // Every tile's coarser passes before any one's finer ones: the whole
  // screen shows soon, then gains detail.
  t.urgency.order += (t.pass == 0 ? kPassCount : t.pass) * kPassOrder;
  // The view was checked at its own size; a level is another picture, and a
  // deep one may be finer than doubles resolve at its centre.
  for (const int z : {0, t.tile.z})
    CheckScene(LevelScene(scene, z));
  t.level0 = LevelScene(scene, 0);
  scene = LevelScene(scene, t.tile.z);
  t.whole = t.rect = {t.tile.x * kTileSize, t.tile.y * kTileSize, kTileSize, kTileSize};
  t.key = SceneKey(t.view.session.plugin.entry.path, t.level0) + "tile=" + std::to_string(t.tile.z) + "/" +
          std::to_string(t.tile.x) + "/" + std::to_string(t.tile.y) + "\n";
  if (own.count("crop") != 0) {
    const std::vector<int> c = Numbers("crop", own["crop"], 4);
    if (c[0] < 0 || c[1] < 0 || c[2] > kTileSize || c[3] > kTileSize || c[2] <= c[0] || c[3] <= c[1])
      Refuse("crop: " + own["crop"] + " is not a part of a tile's 0,0," + std::to_string(kTileSize) + "," +
             std::to_string(kTileSize));
    t.rect = {t.whole.x + c[0], t.whole.y + c[1], c[2] - c[0], c[3] - c[1]};
    if (t.rect != t.whole)
      t.key += "crop=" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "," +
               std::to_string(c[3]) + "\n";
  }
  return t;
}

namespace {

// The query without `keys`, which are the request's own, not a picture's;
// their values, each given at most once.
Query Without(const Query &query, std::initializer_list<const char *> keys, std::map<std::string, std::string> &taken) {
  Query rest;
  for (const auto &[key, value] : query) {
    bool own = false;
    for (const char *k : keys)
      own |= key == k;
    if (!own) {
      rest.emplace(key, value);
      continue;
    }
    if (!taken.emplace(key, value).second)
      Refuse(key + ": given more than once");
  }
  return rest;
}

std::vector<int> Numbers(const std::string &key, const std::string &text, std::size_t count) {
  std::vector<int> numbers;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = text.find(',', at);
    const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    int value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size())
      Refuse(key + ": '" + text.substr(0, 40) + "' is not " + std::to_string(count) + " whole numbers a,b,...");
    numbers.push_back(value);
    if (comma == std::string::npos)
      break;
    at = comma + 1;
  }
  if (numbers.size() != count)
    Refuse(key + ": '" + text.substr(0, 40) + "' is not " + std::to_string(count) + " whole numbers a,b,...");
  return numbers;
}

// `client` and `order`, taken out of `own`; `order` else `unordered`.
Urgency UrgencyOf(std::map<std::string, std::string> &own, double unordered) {
  Urgency u{0, unordered};
  if (const auto client = own.find("client"); client != own.end()) {
    u.client = std::max<std::uint64_t>(1, std::hash<std::string>{}(client->second));
    own.erase(client);
  }
  if (const auto order = own.find("order"); order != own.end()) {
    const std::string &text = order->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), u.order);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(u.order))
      Refuse("order: '" + text.substr(0, 40) + "' is not a number");
    own.erase(order);
  }
  return u;
}

// `level`, one of the view's pictures.
int Level(const std::string &text) {
  const int level = Numbers("level", text, 1).front();
  if (level < 0 || level > kMaxLevel)
    Refuse("level: " + std::to_string(level) + " is outside 0 to " + std::to_string(kMaxLevel));
  return level;
}

} // namespace

RangeRequest ParseRangeRequest(const Query &query, const PluginCatalog &plugins, const Limits &limits) {
  std::map<std::string, std::string> own;
  RangeRequest r;
  r.view = ParseViewQuery(Without(query, {"level", "window", "client"}, own), plugins, limits);
  r.urgency = UrgencyOf(own, -1);
  const Scene &scene = r.view.session.parameters.scene;
  r.key = SceneKey(r.view.session.plugin.entry.path, scene);
  const double per_pixel = static_cast<double>(scene.view.supersample) * scene.view.supersample;
  r.samples = per_pixel * scene.view.pixels_wide * scene.view.pixels_high;
  if (own.empty())
    return r;
  if (own.size() != 2)
    Refuse("level and window: give both, or neither");
  const int level = Level(own["level"]);
  const std::vector<int> w = Numbers("window", own["window"], 4);
  const long long side = static_cast<long long>(kTileSize) << level;
  const long long x0 = std::max<long long>(w[0], 0), y0 = std::max<long long>(w[1], 0);
  const long long x1 = std::min<long long>(w[2], side), y1 = std::min<long long>(w[3], side);
  if (x1 <= x0 || y1 <= y0)
    Refuse("window: " + own["window"] + " holds no pixel of level " + std::to_string(level));
  r.samples = per_pixel * static_cast<double>(x1 - x0) * static_cast<double>(y1 - y0);
  // The deepest level at which the window's longer side fits the preview.
  int z = level;
  while (z > 0 && std::max(x1 - x0, y1 - y0) > (static_cast<long long>(scene.colour.preview) << (level - z)))
    --z;
  const int shift = level - z;
  const auto down = [shift](long long v) { return static_cast<int>(v >> shift); };
  const auto up = [shift](long long v) { return static_cast<int>((v + (1LL << shift) - 1) >> shift); };
  Scene pass = LevelScene(scene, z);
  pass.view.supersample = 1;
  CheckScene(pass);
  r.pass = PreviewPass{pass, {down(x0), down(y0), up(x1) - down(x0), up(y1) - down(y0)}};
  r.pass_level = z;
  const PixelRect &rect = r.pass->rect;
  r.key = SceneKey(r.view.session.plugin.entry.path, pass) + "window=" + std::to_string(rect.x) + "," +
          std::to_string(rect.y) + "," + std::to_string(rect.width) + "," + std::to_string(rect.height) + "\n";
  return r;
}

OrbitRequest ParseOrbitRequest(const Query &query, const PluginCatalog &plugins, const Limits &limits) {
  std::map<std::string, std::string> own;
  OrbitRequest r;
  r.view = ParseViewQuery(Without(query, {"point", "level", "client"}, own), plugins, limits);
  r.urgency = UrgencyOf(own, -1);
  if (own.count("point") == 0)
    Refuse("point: missing; give RE,IM");
  // At a level, the point's sample spacing is the level's: its loop is the
  // one that level's tiles run.
  if (own.count("level") != 0) {
    const int level = Level(own["level"]);
    Scene &scene = r.view.session.parameters.scene;
    scene = LevelScene(scene, level);
    CheckScene(scene);
  }
  // Read as the centre is: decimals of any length, checked alike.
  const std::string &text = own["point"];
  const auto comma = text.find(',');
  if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos)
    Refuse("point: '" + text.substr(0, 40) + "' is not a pair RE,IM");
  RenderParameters read;
  try {
    FindParameter("center")->set(read, {text.substr(0, comma), text.substr(comma + 1)});
  } catch (const RenderError &e) {
    throw RequestError(400, "point: " + e.message());
  }
  r.point = read.scene.view.center;
  if (!std::isfinite(r.point.re.value()) || !std::isfinite(r.point.im.value()))
    Refuse("point: '" + text.substr(0, 40) + "' is not a finite pair");
  return r;
}

} // namespace orbitshade::serve

// SPDX-License-Identifier: MIT
#include "tile_request.h"

#include <charconv>

#include "description/decimal.h"
#include "description/palette.h"
#include "deep/reference_orbit.h"

namespace orbitshade::serve {

namespace {

[[noreturn]] void Refuse(const std::string &message) { throw RequestError(400, message); }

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

} // namespace

RequestError RequestErrorOf(const RenderError &e) {
  return RequestError(e.kind() == ErrorKind::kTooLarge ? 413 : 400, e.what());
}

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

TileRequest ParseTileRequest(std::string_view tile_path, const Query &query, const PluginCatalog &plugins,
                             const Limits &limits) {
  TileRequest t;
  t.tile = ParseTilePath(tile_path);
  t.view = ParseViewQuery(query, plugins, limits);
  Scene &scene = t.view.session.parameters.scene;
  // The view was checked at its own size; a level is another picture, and a
  // deep one may be finer than doubles resolve at its centre.
  for (const int z : {0, t.tile.z})
    for (const Problem &problem : Validate(LevelScene(scene, z)))
      throw RequestErrorOf(problem.Error());
  t.level0 = LevelScene(scene, 0);
  scene = LevelScene(scene, t.tile.z);
  t.rect = {t.tile.x * kTileSize, t.tile.y * kTileSize, kTileSize, kTileSize};
  t.key = SceneKey(t.view.session.plugin.entry.path, t.level0) + "tile=" + std::to_string(t.tile.z) + "/" +
          std::to_string(t.tile.x) + "/" + std::to_string(t.tile.y) + "\n";
  return t;
}

std::string DeepReachJson() {
  std::string maps;
  for (const NamedMap &m : kMapNames)
    if (HasPerturbation(PointMap{m.family, m.julia}))
      maps += (maps.empty() ? "\"" : ",\"") + std::string(m.name) + "\"";
  // The narrowest width as text: no double, so no JSON number a page reads, holds it.
  return "{\"maps\":[" + maps + "],\"plain_spacing\":" + ShortestText(kPlainRelativeSpacing) +
         ",\"min_width\":\"" + kMinViewWidth.Text() +
         "\",\"digits\":" + std::to_string(kMaxDecimalDigits) + "}";
}

} // namespace orbitshade::serve

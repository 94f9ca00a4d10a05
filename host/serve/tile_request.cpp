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
    return {text};
  const auto comma = text.find(',');
  if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos)
    Refuse(std::string(p.key) + ": '" + text + "' is not a pair a,b");
  return {text.substr(0, comma), text.substr(comma + 1)};
}

// A palette comes from the page itself, never from a file of the server's:
// a path in a query would let any client read the server's files.
void CheckPalette(const std::string &palette) {
  if (!Palette::IsBuiltin(palette) && palette.rfind("inline:", 0) != 0)
    Refuse("palette: '" + palette + "' is not a built-in palette or inline:RRGGBB,...");
  try {
    Palette::FromOption(palette);
  } catch (const RenderError &e) {
    Refuse(e.what());
  }
}

int Whole(std::string_view text, const char *what) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    throw RequestError(400, std::string("tile ") + what + ": '" + std::string(text) + "' is not a whole number");
  return value;
}

std::string Quoted(const std::string &word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_.,/:+=") == std::string::npos)
    return word;
  std::string out = "'";
  for (char c : word)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

} // namespace

ViewRequest ParseViewQuery(const Query &query, const std::vector<PluginEntry> &plugins,
                           const Limits &limits) {
  ViewRequest request;
  const auto named = query.equal_range("plugin");
  if (named.first == named.second)
    Refuse("plugin: missing; /api/plugins lists the plug-ins");
  for (const PluginEntry &entry : plugins)
    if (entry.name == named.first->second)
      request.plugin = &entry;
  if (request.plugin == nullptr)
    Refuse("plugin: '" + named.first->second + "' is not a listed plug-in");

  RenderParameters &p = request.parameters;
  for (auto it = query.begin(); it != query.end(); ++it) {
    const auto &[key, text] = *it;
    if (std::next(it) != query.end() && std::next(it)->first == key)
      Refuse(key + ": given more than once");
    if (key == "plugin")
      continue;
    const Parameter *parameter = FindParameter(key);
    if (parameter == nullptr || parameter->scope != Scope::kPicture)
      Refuse(key + ": not a parameter of a picture");
    if (key == "palette")
      CheckPalette(text);
    try {
      // A switch takes its value when one is given: allow-imprecise=false is off.
      parameter->set(p, parameter->values != 0 ? Values(*parameter, text)
                        : text.empty()         ? std::vector<std::string>{}
                                               : std::vector<std::string>{text});
    } catch (const RenderError &e) {
      Refuse(e.what());
    }
  }

  const Scene &s = p.scene;
  for (const Problem &problem : Validate(s))
    Refuse(problem.message);
  const int methods = static_cast<int>(request.plugin->methods.size());
  if (s.inputs.method < 0 || s.inputs.method >= methods)
    Refuse("method: " + std::to_string(s.inputs.method) + " is outside 0 to " + std::to_string(methods - 1));
  if (s.maxiter > limits.max_iter)
    Refuse("maxiter: " + std::to_string(s.maxiter) + " is above this server's limit of " +
           std::to_string(limits.max_iter));
  if (s.view.supersample > limits.max_supersample)
    Refuse("supersample: " + std::to_string(s.view.supersample) + " is above this server's limit of " +
           std::to_string(limits.max_supersample));
  if (static_cast<long long>(s.view.pixels_wide) * s.view.pixels_high > limits.max_pixels)
    throw RequestError(413, "picture: " + std::to_string(s.view.pixels_wide) + "x" +
                                std::to_string(s.view.pixels_high) + " is more than this server's " +
                                std::to_string(limits.max_pixels) + " pixels");
  // The constant of a Julia form is unused by the others: one description
  // per picture, whatever the page kept from an earlier map.
  if (!s.map.julia)
    p.scene.map.julia_c = RenderParameters{}.scene.map.julia_c;
  // A picture records its library as the render command does: by absolute
  // path, with its method table.
  p.plugin = request.plugin->path.string();
  p.plugin_table = request.plugin->table;
  request.title = request.plugin->methods[static_cast<std::size_t>(s.inputs.method)].title;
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

TileRequest ParseTileRequest(std::string_view tile_path, const Query &query,
                             const std::vector<PluginEntry> &plugins, const Limits &limits) {
  TileRequest t;
  t.tile = ParseTilePath(tile_path);
  t.view = ParseViewQuery(query, plugins, limits);
  RenderParameters &p = t.view.parameters;
  // The view was checked at its own size; a level is another picture, and a
  // deep one may be finer than doubles resolve at its centre.
  p.scene = LevelScene(p.scene, 0);
  for (const Problem &problem : Validate(p.scene))
    Refuse(problem.message);
  t.level0_key = p.plugin + "\n" + ParametersText(p, true);
  p.scene = LevelScene(p.scene, t.tile.z);
  for (const Problem &problem : Validate(p.scene))
    Refuse(problem.message);
  t.rect = {t.tile.x * kTileSize, t.tile.y * kTileSize, kTileSize, kTileSize};
  t.key = t.level0_key + "tile=" + std::to_string(t.tile.z) + "/" + std::to_string(t.tile.x) + "/" +
          std::to_string(t.tile.y) + "\n";
  return t;
}

std::string DeepReachJson() {
  const Parameter *map = FindParameter("map");
  std::string maps;
  const std::string names = ChoiceList("map");
  for (std::size_t start = 0; start < names.size();) {
    const std::size_t end = std::min(names.find(", ", start), names.size());
    const std::string name = names.substr(start, end - start);
    RenderParameters p;
    map->set(p, {name});
    if (HasPerturbation(p.scene.map))
      maps += (maps.empty() ? "\"" : ",\"") + name + "\"";
    start = end + 2;
  }
  return "{\"maps\":[" + maps + "],\"plain_spacing\":" + ShortestText(kPlainRelativeSpacing) +
         ",\"min_spacing\":" + ShortestText(kMinPerturbedSpacing) +
         ",\"digits\":" + std::to_string(kMaxDecimalDigits) + "}";
}

std::string CommandLine(const ViewRequest &request) {
  const RenderParameters defaults;
  // Everything is spelled out over the plain defaults, as the server has it.
  std::string line = "orbitshade render " + Quoted(request.parameters.plugin) + " --preset none";
  for (const Parameter &p : Parameters()) {
    if (p.scope != Scope::kPicture)
      continue;
    const std::vector<std::string> values = p.get(request.parameters);
    if (values.empty() || (p.relevant != nullptr && !p.relevant(request.parameters)))
      continue;
    const std::string key = p.key;
    const bool always = key == "method" || key == "center" || key == "view-width" || key == "width" ||
                        key == "height";
    if (!always && values == p.get(defaults))
      continue;
    line += " --" + key;
    for (const std::string &v : values)
      line += " " + Quoted(v);
  }
  return line;
}

} // namespace orbitshade::serve

// SPDX-License-Identifier: MIT
// The explorer's tile requests: the bytes are a request target after
// "/api/tile/", split and decoded by the server's HTTP library itself, then
// parsed as the server parses them; the query also as a range's and an
// orbit's.
//
// Heap bound: a target of N bytes holds at most 64 N + 1 MiB at once (its
// decoded copies, the query's pairs, a palette of at most 4096 entries).
#include <httplib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader_checks.h"
#include "session/picture.h"
#include "tile_request.h"

namespace {

using namespace orbitshade;
using namespace orbitshade::serve;
using orbitshade::fuzz::Failure;

constexpr std::size_t kHeapPerByte = 64;
constexpr std::size_t kHeapBase = 1 << 20;
constexpr std::string_view kPrefix = "/api/tile/";

// Below the defaults, so that a limit the parser forgot shows.
constexpr Limits kLimits{20'000, 1024 * 1024, 3};

// Made-up entries with the real names and method counts: the parser only
// looks them up, and nothing is loaded.
const PluginCatalog &Plugins() {
  static const PluginCatalog plugins = PluginCatalog::Listed([] {
    std::vector<PluginEntry> list;
    for (const auto &[name, rows] : {std::pair<const char *, int>{"trapshade", 9}, {"dimshade", 7},
                                     {"dimshade-early", 7}}) {
      PluginEntry entry;
      entry.name = name;
      entry.path = std::string("/fuzz/plugins/") + name + ".so";
      for (int i = 0; i < rows; ++i)
        entry.methods.push_back({name + std::string(" row ") + std::to_string(i), ""});
      entry.table = TableFingerprint(entry.methods);
      list.push_back(entry);
    }
    return list;
  }());
  return plugins;
}

struct Decoded {
  bool accepted = false; // the library refuses a target with two '?'
  std::string tile_path;
  Query query;
};

// As the HTTP library reads a request line's target.
Decoded Decode(std::string_view input) {
  const std::string target = std::string(kPrefix) + std::string(input);
  Decoded d;
  httplib::Params params;
  int count = 0;
  std::string path;
  httplib::detail::split(target.data(), target.data() + target.size(), '?',
                         [&](const char *b, const char *e) {
                           if (count == 0)
                             path = httplib::detail::decode_url(std::string(b, e), false);
                           else if (count == 1 && e > b)
                             httplib::detail::parse_query_text(std::string(b, e), params);
                           ++count;
                         });
  if (count > 2 || path.rfind(kPrefix, 0) != 0)
    return d;
  d.accepted = true;
  d.tile_path = path.substr(kPrefix.size());
  for (const auto &[key, value] : params)
    d.query.emplace(key, value);
  return d;
}

// The query a page would send for these parameters: every picture setting
// that prints, pairs as "a,b".
Query Requery(const ViewRequest &view) {
  const RenderParameters &p = view.session.parameters;
  Query query{{"plugin", view.session.plugin.entry.name}};
  for (const Parameter &parameter : Parameters()) {
    if (parameter.scope != Scope::kPicture)
      continue;
    if (parameter.relevant != nullptr && !parameter.relevant(p))
      continue;
    const std::vector<std::string> values = parameter.get(p);
    if (values.empty())
      continue;
    query.emplace(parameter.key,
                  parameter.values == 0 ? "" : values.size() == 2 ? values[0] + "," + values[1] : values[0]);
  }
  return query;
}

void CheckView(const ViewRequest &view, const Query &query, const std::string &input) {
  const PluginEntry &plugin = view.session.plugin.entry;
  const std::vector<PluginEntry> listed = Plugins().List();
  if (std::none_of(listed.begin(), listed.end(), [&](const PluginEntry &e) {
        return e.name == plugin.name && e.path == plugin.path && e.table == plugin.table;
      }))
    Failure("a plug-in that is not a listed one", input);
  const auto named = query.find("plugin");
  if (named == query.end() || named->second != plugin.name)
    Failure("a plug-in other than the one named", input);
  const RenderParameters &p = view.session.parameters;
  if (p.plugin != plugin.name || p.plugin_table != plugin.table)
    Failure("parameters that name another library", input + "\n" + p.plugin);
  if (!(p.run == RunSettings{}))
    Failure("a query set a running setting", input);
  const std::string &palette = p.scene.colour.palette;
  if (Palette::IsFile(palette))
    Failure("a query named a palette file", input + "\n" + palette);
  fuzz::CheckCarriedPalette(palette);
  const std::vector<Problem> problems = Validate(p.scene);
  if (!problems.empty())
    Failure("an accepted request does not validate", input + "\n" + problems.front().message);
  const Scene &s = p.scene;
  if (s.maxiter > kLimits.max_iter || s.view.supersample > kLimits.max_supersample)
    Failure("an accepted request above the limits", input);
  const int method = s.inputs.method;
  if (method < 0 || method >= static_cast<int>(plugin.methods.size()) ||
      view.session.title() != plugin.methods[static_cast<std::size_t>(method)].title)
    Failure("a method outside the plug-in's table", input);
}

void CheckTile(const TileRequest &tile, const Query &query, const std::string &input) {
  CheckView(tile.view, query, input);
  const RenderParameters &p = tile.view.session.parameters;
  const int z = tile.tile.z, side = kTileSize << z;
  if (z < 0 || z > kMaxLevel || p.scene.view.pixels_wide != side || p.scene.view.pixels_high != side)
    Failure("a tile of a picture other than its level's", input);
  const PixelRect &r = tile.rect;
  if (r.width != kTileSize || r.height != kTileSize || r.x < 0 || r.y < 0 || r.x + r.width > side ||
      r.y + r.height > side || r.x != tile.tile.x * kTileSize || r.y != tile.tile.y * kTileSize)
    Failure("a tile outside its level's picture", input);
  if (static_cast<long long>(side) * side > static_cast<long long>(kMaxDimension) * kMaxDimension)
    Failure("a level above the render library's largest picture", input);

  // The key: the level-0 picture's, which must read back as that picture
  // and nothing else, and the tile's place in its level.
  RenderParameters level0 = p;
  level0.scene = LevelScene(p.scene, 0);
  if (!(tile.level0 == level0.scene))
    Failure("tiles that share the colours of another picture", input);
  if (tile.key != SceneKey(tile.view.session.plugin.entry.path, level0.scene) + "tile=" + std::to_string(z) + "/" +
                      std::to_string(tile.tile.x) + "/" + std::to_string(tile.tile.y) + "\n")
    Failure("a key of another shape", input + "\n" + tile.key);
  fuzz::CheckRoundTrip(RenderParameters{}, level0, true, input);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::HeapMeter::Install();
  Plugins();
  return 0;
}

// Refused only as a request; accepted, a range's pass lies inside its
// level and fits the preview, and an orbit's point reads as the centre does.
template <typename Parse, typename Check> void CheckOtherEndpoint(const char *what, Parse parse, Check check,
                                                                   const std::string &input) {
  try {
    check(parse());
  } catch (const RequestError &e) {
    if (e.status() != 400 && e.status() != 413)
      Failure(what, input + "\nrefused with another status: " + e.what());
  } catch (const std::exception &e) {
    Failure(what, input + "\nrefused, but not as a request: " + e.what());
  }
}

void CheckRangeAndOrbit(const Query &query, const std::string &input) {
  CheckOtherEndpoint(
      "a range request refused wrongly", [&] { return ParseRangeRequest(query, Plugins(), kLimits); },
      [&](const RangeRequest &range) {
        if (!range.pass)
          return;
        const Scene &pass = range.pass->scene;
        const PixelRect &r = range.pass->rect;
        if (r.width < 1 || r.height < 1 || r.x < 0 || r.y < 0 || r.x + r.width > pass.view.pixels_wide ||
            r.y + r.height > pass.view.pixels_high || pass.view.supersample != 1)
          Failure("a range's pass outside its level", input);
        // Rounding out to whole pixels may add one at each end.
        if (std::max(r.width, r.height) > pass.colour.preview + 2)
          Failure("a range's pass above the preview size", input);
        if (!Validate(pass).empty())
          Failure("an accepted range's pass does not validate", input);
      },
      input);
  CheckOtherEndpoint(
      "an orbit request refused wrongly", [&] { return ParseOrbitRequest(query, Plugins(), kLimits); },
      [&](const OrbitRequest &orbit) {
        const std::string &text = query.find("point")->second;
        const std::optional<Decimal> re = Decimal::Parse(text.substr(0, text.find(',')));
        const std::optional<Decimal> im = Decimal::Parse(text.substr(text.find(',') + 1));
        if (!re || !im || !(orbit.point == PlanePoint(*re, *im)))
          Failure("an orbit's point that reads as another", input + "\n" + orbit.point.re.text());
        if (!Validate(orbit.view.session.parameters.scene).empty())
          Failure("an accepted orbit's view does not validate", input);
      },
      input);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  fuzz::HeapMeter::Reset();
  const Decoded d = Decode(input);
  if (!d.accepted)
    return 0;
  CheckRangeAndOrbit(d.query, input);
  TileRequest tile;
  try {
    tile = ParseTileRequest(d.tile_path, d.query, Plugins(), kLimits);
  } catch (const RequestError &e) {
    if (e.status() != 400 && e.status() != 404 && e.status() != 413)
      Failure("a refusal with another status", input + "\n" + std::to_string(e.status()) + " " + e.what());
    return 0;
  } catch (const std::exception &e) {
    Failure("a refusal that is not a RequestError", input + "\n" + e.what());
  }
  fuzz::CheckHeap(kHeapPerByte * size + kHeapBase, "tile request");
  CheckTile(tile, d.query, input);

  // The view alone, as the other endpoints parse it, is the tile's view:
  // the query without what only a tile asks (ParseTileRequest's own keys).
  Query view_query = d.query;
  for (const char *own : {"crop", "pass", "client", "order"})
    view_query.erase(own);
  ViewRequest view;
  try {
    view = ParseViewQuery(view_query, Plugins(), kLimits);
  } catch (const std::exception &e) {
    Failure("a tile's query refused as a view", input + "\n" + e.what());
  }
  CheckView(view, d.query, input);
  const Scene &viewed = view.session.parameters.scene;
  if (static_cast<long long>(viewed.view.pixels_wide) * viewed.view.pixels_high > kLimits.max_pixels)
    Failure("a view above the pixel limit", input);
  RenderParameters expected = view.session.parameters;
  expected.scene = LevelScene(expected.scene, tile.tile.z);
  if (!(expected == tile.view.session.parameters))
    Failure("a tile's view differs from the query's", input);

  // One description, one key: the same picture asked for in the page's
  // spelling gets the same tile from the cache.
  try {
    const TileRequest again = ParseTileRequest(d.tile_path, Requery(view), Plugins(), kLimits);
    if (again.key != tile.key)
      Failure("one description under two keys", input + "\n---\n" + tile.key + "---\n" + again.key);
  } catch (const std::exception &e) {
    Failure("an accepted request, spelled as the page does, is refused", input + "\n" + e.what());
  }
  return 0;
}

// SPDX-License-Identifier: MIT
#include "description/declarations.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "description/parameters.h"
#include "render_error.h"
#include "description/plugin_entry.h"

namespace orbitshade {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The largest file a plug-in's declarations need, by far.
constexpr std::uintmax_t kMaxBytes = 1u << 20;

// Checks the parts of one declarations file while turning them into values. It keeps a reference
// to the path, so the path must outlive it. The first problem found ends the reading by an
// exception, so a caller gets a whole result or none.
struct Reader {
  const fs::path &file;
  int total;

  // Joins the file, the place and the reason, as in "x.json: methods[0]: must be an object"; an
  // empty place is left out. It never returns, so the code after a failed check can rely on what
  // was checked.
  [[noreturn]] void Fail(const std::string &where, const std::string &what) const {
    throw RenderError(ErrorKind::kBadInputFile,
                      file.string() + ": " + (where.empty() ? "" : where + ": ") + what);
  }

  void OnlyKeys(const Json &object, const std::string &where, std::initializer_list<const char *> keys) const {
    for (const auto &item : object.items()) {
      const std::string &key = item.key();
      if (std::none_of(keys.begin(), keys.end(), [&](const char *k) { return key == k; })) {
        std::string known;
        for (const char *k : keys)
          known += (known.empty() ? "" : ", ") + std::string(k);
        Fail(where, "unknown key \"" + key + "\" (known: " + known + ")");
      }
    }
  }

  // An absent key gives an empty string, but a present one of another type, null included, is
  // refused. The presence test comes first because a const object must not be indexed by a key it
  // lacks.
  std::string Text(const Json &object, const char *key, const std::string &where) const {
    if (!object.contains(key))
      return {};
    if (!object[key].is_string())
      Fail(where, std::string("\"") + key + "\" must be a string");
    return object[key].get<std::string>();
  }

  // The range is tested as long long, before the narrowing: 4294967296 would otherwise become row
  // 0. A number written as 1.0 is not an integer here and is refused.
  int Method(const Json &value, const std::string &where) const {
    if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() >= total)
      Fail(where, "\"method\" must be a row of the table, 0 to " + std::to_string(total - 1));
    return static_cast<int>(value.get<long long>());
  }

  std::string Input(const std::string &key, const std::string &where) const {
    const std::vector<std::string> &inputs = PluginInputs();
    if (std::find(inputs.begin(), inputs.end(), key) == inputs.end()) {
      std::string known;
      for (const std::string &k : inputs)
        known += (known.empty() ? "" : ", ") + k;
      Fail(where, "\"" + key + "\" is not an input a plug-in receives (" + known + ")");
    }
    return key;
  }

  // An empty list is accepted and gives an empty vector, which ReadsOf tells apart from no list at
  // all.
  std::vector<std::string> Reads(const Json &value, const std::string &where) const {
    if (!value.is_array())
      Fail(where, "\"reads\" must be a list of inputs");
    std::vector<std::string> reads;
    for (const Json &item : value) {
      if (!item.is_string())
        Fail(where, "\"reads\" must be a list of inputs");
      reads.push_back(Input(item.get<std::string>(), where));
    }
    return reads;
  }

  // Reads one entry of "methods". The row goes out through `row`, as it is the key of the map and
  // not part of the value; it is set by the two-argument overload. Without a "reads" key m.reads
  // stays unset, so that ReadsOf falls back to the list of the whole file.
  DeclaredMethod Method(const Json &value, const std::string &where, int &row) const {
    if (!value.is_object())
      Fail(where, "must be an object");
    OnlyKeys(value, where, {"method", "title", "note", "reads", "inputs"});
    if (!value.contains("method"))
      Fail(where, "\"method\" is missing");
    row = Method(value["method"], where);
    DeclaredMethod m;
    m.title = Text(value, "title", where);
    m.note = Text(value, "note", where);
    if (value.contains("reads"))
      m.reads = Reads(value["reads"], where + ": reads");
    if (value.contains("inputs")) {
      if (!value["inputs"].is_object())
        Fail(where, "\"inputs\" must map inputs to their names");
      for (const auto &[key, name] : value["inputs"].items()) {
        if (!name.is_string())
          Fail(where + ": inputs", "the name of " + key + " must be a string");
        m.input_names[Input(key, where + ": inputs")] = name.get<std::string>();
      }
    }
    return m;
  }

  // The name is checked first, since the later messages add it to the place, as in "presets[0]
  // (soft)". Without a "method" key p.method keeps its initial value.
  DeclaredPreset Preset(const Json &value, const std::string &where) const {
    if (!value.is_object())
      Fail(where, "must be an object");
    OnlyKeys(value, where, {"name", "method", "summary", "settings"});
    DeclaredPreset p;
    p.name = Text(value, "name", where);
    if (!IsBarePluginName(p.name))
      Fail(where, "\"name\" must be letters, digits, - and _");
    const std::string here = where + " (" + p.name + ")";
    if (value.contains("method"))
      p.method = Method(value["method"], here);
    p.summary = Text(value, "summary", here);
    if (!value.contains("settings") || !value["settings"].is_object())
      Fail(here, "\"settings\" must map parameters to their values");
    // The items come in the sorted order of their keys, not in the order of the file. A single
    // string becomes a list of one value.
    for (const auto &[key, values] : value["settings"].items()) {
      ParameterItem item{key, {}, 0};
      if (values.is_string()) {
        item.values.push_back(values.get<std::string>());
      } else if (values.is_array() && std::all_of(values.begin(), values.end(),
                                                  [](const Json &v) { return v.is_string(); })) {
        for (const Json &v : values)
          item.values.push_back(v.get<std::string>());
      } else {
        Fail(here + ": " + key, "a value is a string, or a list of strings");
      }
      const Parameter *parameter = FindParameter(key);
      // The null test must stay first, as the scope is read through the pointer. The method is
      // refused here because a preset names it by its own "method" key.
      if (parameter == nullptr || parameter->scope != Scope::kPicture || key == "method")
        Fail(here, "\"" + key + "\" is not a setting a preset may make (a picture's parameter, not the method)");
      p.settings.push_back(std::move(item));
    }
    // Applied now, so that a bad value is this file's fault, said here.
    try {
      // The trial is new for each preset and dropped afterwards; only whether applying the
      // settings throws matters.
      RenderParameters trial;
      ApplySource(trial, DescriptionSource{SourceKind::kQuery, file.string(), p.settings});
    } catch (const RenderError &e) {
      Fail(here, e.what());
    }
    return p;
  }
};

} // namespace

// A method's own list replaces the file's list, even when it is empty; the two are not merged.
// Null means that neither was declared. The pointer leads into this object and lasts no longer
// than the list it points to.
const std::vector<std::string> *Declarations::ReadsOf(int method) const {
  const auto it = methods.find(method);
  if (it != methods.end() && it->second.reads)
    return &*it->second.reads;
  return reads ? &*reads : nullptr;
}

const std::vector<std::string> &PluginInputs() {
  static const std::vector<std::string> inputs = {"epsilon", "seed", "seed-point", "est-scale"};
  return inputs;
}

// Only the last extension is replaced: "a/b.so" gives "a/b.json", "b.so.1" gives "b.so.json". A
// failed lookup counts as no file instead of throwing.
std::optional<fs::path> DeclarationsFileOf(const fs::path &library) {
  fs::path file = library;
  file.replace_extension(".json");
  std::error_code error;
  if (fs::exists(file, error))
    return file;
  return std::nullopt;
}

Declarations ReadDeclarations(const fs::path &file, int total) {
  const Reader reader{file, total};
  std::error_code error;
  if (!fs::is_regular_file(file, error))
    reader.Fail({}, "not a regular file");
  // On failure file_size returns the largest value of its type, so a size that cannot be had is
  // refused here too. A file of exactly 1048576 bytes passes.
  if (fs::file_size(file, error) > kMaxBytes)
    reader.Fail({}, "larger than " + std::to_string(kMaxBytes) + " bytes");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  // A failed open leaves `in` in a failed state, so the one test after the copy covers opening as
  // well. An empty file fails only later, as it is not JSON.
  text << in.rdbuf();
  if (!in)
    reader.Fail({}, "cannot be read");
  Json doc;
  try {
    doc = Json::parse(text.str());
  } catch (const Json::parse_error &e) {
    std::string what = e.what();
    // The library's message starts with a bracketed identifier; the text up to and including the
    // first "] " is cut off.
    if (const auto at = what.find("] "); at != std::string::npos)
      what.erase(0, at + 2);
    reader.Fail({}, "not JSON: " + what);
  }
  if (!doc.is_object())
    reader.Fail({}, "must hold one JSON object");
  reader.OnlyKeys(doc, {}, {"orbitshade-declarations", "reads", "methods", "presets"});
  // The presence test guards the indexing, which would add a null entry to this non-const object.
  if (!doc.contains("orbitshade-declarations") || doc["orbitshade-declarations"] != 1)
    reader.Fail({}, "\"orbitshade-declarations\": 1 is missing (the version of this format)");

  Declarations d;
  d.file = file;
  if (doc.contains("reads"))
    d.reads = reader.Reads(doc["reads"], "reads");
  if (doc.contains("methods")) {
    if (!doc["methods"].is_array())
      reader.Fail("methods", "must be a list");
    for (std::size_t i = 0; i < doc["methods"].size(); ++i) {
      const std::string where = "methods[" + std::to_string(i) + "]";
      int row = 0;
      DeclaredMethod m = reader.Method(doc["methods"][i], where, row);
      // emplace leaves an earlier entry for the same row in place and reports false, so a repeated
      // row is an error, not an override.
      if (!d.methods.emplace(row, std::move(m)).second)
        reader.Fail(where, "method " + std::to_string(row) + " is declared twice");
    }
  }
  if (doc.contains("presets")) {
    if (!doc["presets"].is_array())
      reader.Fail("presets", "must be a list");
    std::set<std::string> names;
    std::set<int> methods;
    for (std::size_t i = 0; i < doc["presets"].size(); ++i) {
      const std::string where = "presets[" + std::to_string(i) + "]";
      DeclaredPreset p = reader.Preset(doc["presets"][i], where);
      if (!names.insert(p.name).second)
        reader.Fail(where, "a second preset called " + p.name);
      // A negative method stands for every method and shares this set, so a file may hold one such
      // preset beside one for each row.
      if (!methods.insert(p.method).second)
        reader.Fail(where, p.method < 0 ? std::string("a second preset for every method")
                                        : "a second preset for method " + std::to_string(p.method));
      d.presets.push_back(std::move(p));
    }
  }
  return d;
}

} // namespace orbitshade

// SPDX-License-Identifier: MIT
#include "description/parameter_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "description/palette.h"
#include "description/plugin_entry.h"
#include "render_error.h"

namespace orbitshade {

namespace {

std::string ReadTextFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The kinds whose messages name a line; options and queries are reported by key.
bool FromFile(SourceKind kind) { return kind == SourceKind::kParameterFile || kind == SourceKind::kPicture; }

std::string Where(const DescriptionSource &source, const ParameterItem &item) {
  if (!FromFile(source.kind))
    return {};
  return (source.origin.empty() ? "" : source.origin + ": ") + "line " + std::to_string(item.line) + ": ";
}

} // namespace

// Searches from the end because ApplySource lets a later item overwrite an earlier one. The
// pointer leads into items, so it holds only while that vector is unchanged.
const ParameterItem *DescriptionSource::Find(std::string_view key) const {
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (it->key == key)
      return &*it;
  return nullptr;
}

DescriptionSource ReadDescriptionText(std::string_view text, SourceKind kind, std::string origin) {
  // Made before origin is moved into the source below, since the error paths still need it.
  const std::string context = origin.empty() ? "" : origin + ": ";
  if (text.size() > kMaxParamsBytes)
    throw RenderError(ErrorKind::kBadInputFile, {}, "too large for parameter text", context);
  DescriptionSource source{kind, std::move(origin), {}};
  try {
    // The parser is given just the text, so its errors are passed on with the origin as context.
    source.items = ParseParameterText(text);
  } catch (const RenderError &e) {
    throw e.Within(context);
  }
  return source;
}

DescriptionSource ReadDescriptionFile(const std::string &path, std::span<const PictureReader> pictures) {
  const std::string context = path + ": ";
  std::error_code error;
  if (!std::filesystem::exists(path, error))
    throw RenderError(ErrorKind::kBadInputFile, {}, "no such file", context);
  if (!std::filesystem::is_regular_file(path, error))
    throw RenderError(ErrorKind::kBadInputFile, {}, "not a regular file (a parameter file or a picture is)",
                      context);
  // Pictures are tried before the file size is tested, since an image may well exceed
  // kMaxParamsBytes; its embedded text is held to that bound in ReadDescriptionText. The first
  // reader that holds the file settles it: a picture without parameters is an error and is not
  // tried as a parameter file.
  for (const PictureReader &reader : pictures)
    if (reader.holds(path)) {
      const std::optional<std::string> embedded = reader.parameters(path);
      if (!embedded)
        throw RenderError(ErrorKind::kBadInputFile, {}, "the picture carries no orbitshade parameters", context);
      return ReadDescriptionText(*embedded, SourceKind::kPicture, path);
    }
  // Tested before reading, so a huge file is not loaded first. A size that cannot be read comes
  // back as the largest value and is refused too.
  if (std::filesystem::file_size(path, error) > kMaxParamsBytes)
    throw RenderError(ErrorKind::kBadInputFile, {}, "too large for a parameter file", context);
  return ReadDescriptionText(ReadTextFile(path), SourceKind::kParameterFile, path);
}

// Items take effect one by one, so when one throws, those before it have already changed the
// parameters.
void ApplySource(RenderParameters &parameters, const DescriptionSource &source,
                 const std::function<bool(std::string_view)> &skip) {
  const bool from_elsewhere = FromElsewhere(source.kind);
  for (const ParameterItem &item : source.items) {
    const std::string where = Where(source, item);
    const Parameter *parameter = FindParameter(item.key);
    if (parameter == nullptr)
      throw RenderError(source.kind == SourceKind::kQuery ? ErrorKind::kUsage : ErrorKind::kBadInputFile, {},
                        "unknown parameter '" + item.key + "'", where);
    // Comes before the skip test, so a query cannot carry a forbidden key even when the caller
    // would skip it. "plugin" is let through for the name rule below.
    if (source.kind == SourceKind::kQuery && parameter->scope != Scope::kPicture && item.key != "plugin")
      throw RenderError(ErrorKind::kUsage, item.key, "not a parameter of a picture");
    if (skip && skip(item.key))
      continue;
    // A picture's running settings are dropped silently, whereas a query that has them is refused
    // above.
    if (source.kind == SourceKind::kPicture && parameter->scope == Scope::kRunning)
      continue;
    if (from_elsewhere && item.key == "plugin") {
      // Named, to be looked up among the installed ones; never a path. Older
      // pictures recorded a path: its name is what counts.
      const std::string name = item.values.size() == 1 ? PluginName(item.values.front()) : "";
      // An item with several values, or with no bare name, is ignored without an error, and the
      // plug-in set before stays. Either way the general setter below is not reached, so the raw
      // value is not stored.
      if (IsBarePluginName(name))
        parameters.plugin = name;
      continue;
    }
    // An item without values passes on to the setter, which deals with it.
    if (from_elsewhere && item.key == "palette" && !item.values.empty() && Palette::IsFile(item.values.front()))
      throw RenderError(source.kind == SourceKind::kPicture ? ErrorKind::kBadInputFile : ErrorKind::kUsage,
                        "palette", "'" + item.values.front() + "' is a file; only built-in and inline:RRGGBB,... palettes "
                        "come from elsewhere", where);
    try {
      parameter->set(parameters, item.values);
    } catch (const RenderError &e) {
      if (!FromFile(source.kind))
        throw;
      // Adds the line and keeps a bad value's kind; another kind, such as kUsage, becomes a bad
      // input file, because the fault lies in the file and not in how the program was called.
      throw RenderError(e.kind() == ErrorKind::kBadValue ? e.kind() : ErrorKind::kBadInputFile, e.key(),
                        e.message(), where);
    }
  }
}

void ApplyParameterFile(RenderParameters &parameters, const std::string &path,
                        std::span<const PictureReader> pictures, const std::function<bool(std::string_view)> &skip) {
  ApplySource(parameters, ReadDescriptionFile(path, pictures), skip);
}

// No origin is given, so messages name the line without a path.
void ApplyParameterText(RenderParameters &parameters, std::string_view text, bool picture,
                        const std::function<bool(std::string_view)> &skip) {
  ApplySource(parameters,
              ReadDescriptionText(text, picture ? SourceKind::kPicture : SourceKind::kParameterFile), skip);
}

} // namespace orbitshade

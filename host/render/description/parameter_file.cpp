// SPDX-License-Identifier: MIT
#include "description/parameter_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "description/palette.h"
#include "session/plugin_catalog.h"
#include "output/png_io.h"
#include "render_error.h"

namespace orbitshade {

namespace {

// Parameter files are small; a picture's are inside it.
constexpr std::uintmax_t kMaxParamsBytes = 1 << 20;

std::string ReadTextFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

void ApplyParameterText(RenderParameters &parameters, std::string_view text, bool picture,
                        const std::function<bool(std::string_view)> &keep) {
  // A picture's text is held to a parameter file's size: reading costs a
  // few dozen bytes for each byte of text.
  if (text.size() > kMaxParamsBytes)
    throw RenderError(ErrorKind::kBadInputFile, "too large for parameter text");
  for (const ParameterItem &item : ParseParameterText(text)) {
    const Parameter *parameter = FindParameter(item.key);
    if (parameter == nullptr)
      throw RenderError(ErrorKind::kBadInputFile,
                        "line " + std::to_string(item.line) + ": unknown parameter '" + item.key + "'");
    if (keep && keep(item.key))
      continue;
    if (picture && parameter->scope == Scope::kRunning)
      continue;
    if (picture && item.key == "plugin") {
      // A picture names its plug-in, to be looked up by name among the
      // installed ones; never a path, which would let it choose code to run.
      // Older pictures recorded a path: its name is what counts.
      const std::string name = item.values.size() == 1 ? PluginName(item.values.front()) : "";
      if (IsBarePluginName(name))
        parameters.plugin = name;
      continue;
    }
    if (picture && item.key == "palette" && !item.values.empty() &&
        !Palette::IsBuiltin(item.values.front()) && item.values.front().rfind("inline:", 0) != 0)
      throw RenderError(ErrorKind::kBadInputFile, "the picture names a palette file");
    try {
      parameter->set(parameters, item.values);
    } catch (const RenderError &e) {
      // A value that is not a number stays a bad number; any other bad value
      // makes the file unusable.
      throw RenderError(e.kind() == ErrorKind::kBadNumber ? e.kind() : ErrorKind::kBadInputFile,
                        "line " + std::to_string(item.line) + ": " + e.what());
    }
  }
}

void ApplyParameterFile(RenderParameters &parameters, const std::string &path,
                        const std::function<bool(std::string_view)> &keep) {
  const std::string origin = "--params " + path + ": ";
  std::error_code error;
  if (!std::filesystem::exists(path, error))
    throw RenderError(ErrorKind::kBadInputFile, origin + "no such file");
  if (!std::filesystem::is_regular_file(path, error))
    throw RenderError(ErrorKind::kBadInputFile,
                      origin + "not a regular file (a parameter file or a picture is)");
  const bool picture = IsPngFile(path);
  if (!picture && std::filesystem::file_size(path, error) > kMaxParamsBytes)
    throw RenderError(ErrorKind::kBadInputFile, origin + "too large for a parameter file");

  std::string text;
  if (picture) {
    const std::optional<std::string> embedded = ReadPngText(path, kParamsKeyword);
    if (!embedded)
      throw RenderError(ErrorKind::kBadInputFile, origin + "the picture carries no orbitshade parameters");
    text = *embedded;
  } else {
    text = ReadTextFile(path);
  }
  try {
    ApplyParameterText(parameters, text, picture, keep);
  } catch (const RenderError &e) {
    throw RenderError(e.kind(), origin + e.what());
  }
}

} // namespace orbitshade

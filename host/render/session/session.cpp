// SPDX-License-Identifier: MIT
#include "session/session.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>

#include "output/savers.h"
#include "render_error.h"

namespace orbitshade {

namespace {

// The plug-in the request names, and how far the text naming it is trusted.
std::pair<std::string, PluginNaming> NamedPlugin(const SessionRequest &request) {
  // A plug-in given apart from the sources wins over all of them.
  if (!request.plugin.empty())
    return {request.plugin, PluginNaming::kNameOrPath};
  // Walked backwards, so the last source that names a plug-in wins. A source whose item does not
  // have exactly one value is passed over, and an earlier one may answer instead.
  for (auto source = request.sources.rbegin(); source != request.sources.rend(); ++source) {
    const ParameterItem *item = source->Find("plugin");
    if (item == nullptr || item->values.size() != 1)
      continue;
    // Only a source that is not from elsewhere may give a path; text from the others is resolved
    // as a name only.
    if (!FromElsewhere(source->kind))
      return {item->values.front(), PluginNaming::kNameOrPath};
    // Older pictures recorded a path: its name is what counts. A query
    // names a listed plug-in exactly.
    return {source->kind == SourceKind::kPicture ? PluginName(item->values.front()) : item->values.front(),
            PluginNaming::kNameOnly};
  }
  throw RenderError(ErrorKind::kUsage, "plugin", "no plug-in given");
}

// The method the sources set, the last one winning, read as they will be.
int MethodOf(const SessionRequest &request) {
  // Starts from the defaults, so with no method in the sources the default one is returned. Only
  // the method item is applied, because the preset that lies under the other settings cannot be
  // chosen until the method is known.
  RenderParameters p;
  for (const DescriptionSource &source : request.sources)
    if (const ParameterItem *item = source.Find("method"))
      ApplySource(p, DescriptionSource{source.kind, source.origin, {*item}});
  return p.scene.inputs.method;
}

// Null is a valid answer: for "none", and for an empty request when the method has no preset. A
// name that was asked for and not found is an error instead.
const Preset *ChoosePreset(const std::string &asked, const ResolvedPlugin &plugin, int method) {
  if (asked == "none")
    return nullptr;
  if (asked.empty())
    return FindPresetFor(plugin.entry, method);
  if (const Preset *preset = FindPresetNamed(asked, &plugin.entry))
    return preset;
  throw RenderError(ErrorKind::kUsage, "preset",
                    "'" + asked + "' is not one of none, " + PresetNames(&plugin.entry));
}

} // namespace

std::string SoftwareName() { return "orbitshade " ORBITSHADE_VERSION; }

const std::string &Session::title() const {
  // at() throws std::out_of_range for a method outside the table, a negative one included, as the
  // cast makes it a huge index.
  return plugin.entry.methods.at(static_cast<std::size_t>(parameters.scene.inputs.method)).title;
}

// The order of steps matters: the plug-in gives the range of methods, the method picks the preset,
// and the preset is applied before the sources so that they override it.
Session OpenSession(const SessionRequest &request, const PluginCatalog &catalog) {
  Session session;
  const auto [named, naming] = NamedPlugin(request);
  session.plugin = catalog.Resolve(named, naming);
  const int method = MethodOf(request);
  if (method < 0 || method >= session.plugin.total())
    throw RenderError(ErrorKind::kBadMethod, "method",
                      std::to_string(method) + " is outside " + session.plugin.entry.name + "'s 0 to " +
                          std::to_string(session.plugin.total() - 1));

  session.preset = ChoosePreset(request.preset, session.plugin, method);
  session.preset_asked = !request.preset.empty();
  RenderParameters &p = session.parameters;
  if (session.preset != nullptr)
    session.preset->Apply(p);
  std::string recorded_table;
  bool julia_asked = false;
  for (const DescriptionSource &source : request.sources) {
    // The plugin key is singled out because NamedPlugin has already read it, and the resolved
    // plug-in is recorded below.
    ApplySource(p, source, [](std::string_view key) { return key == "plugin"; });
    // Kept aside because p.plugin_table is about to be overwritten with the resolved plug-in's own
    // table, and the warning below needs both.
    if (const ParameterItem *table = source.Find("plugin-table"); table != nullptr && !table->values.empty())
      recorded_table = table->values.front();
    // Only a constant among the options counts; one recorded in a file or picture leaves the form
    // as that source set it.
    julia_asked |= source.kind == SourceKind::kOptions && source.Find("julia") != nullptr;
  }
  // A Julia constant is only used by a Julia form, so giving one asks for it.
  if (julia_asked)
    p.scene.map.julia = true;
  p.plugin = session.plugin.Recorded();
  p.plugin_table = session.plugin.entry.table;
  // Validates the composed scene, after the last change to it, so no single source has to be valid
  // alone.
  CheckValid(p.scene);

  // With no recorded table there is nothing to compare. A mismatch only warns, and the session is
  // still returned.
  if (!recorded_table.empty() && recorded_table != p.plugin_table)
    session.warnings.push_back(session.plugin.entry.path.string() + ": its method table (" + p.plugin_table +
                               ") is not the one the parameters were made with (" + recorded_table +
                               "); the picture may differ");
  if (p.scene.inputs.epsilon <= 0)
    session.warnings.push_back("{epsilon} " + FindParameter("epsilon")->get(p).front() +
                               ": the trap band is empty, so trap methods find no hits");
  return session;
}

void CheckRunSettings(const RunSettings &run) {
  if (run.threads < 0 || run.threads > kMaxThreads)
    throw RenderError(ErrorKind::kBadValue, "threads",
                      "must be 0 to " + std::to_string(kMaxThreads) + ", not " + std::to_string(run.threads));
  if (run.lanes < 0 || run.lanes > kMaxLanes)
    throw RenderError(ErrorKind::kBadValue, "lanes",
                      "must be 0 to " + std::to_string(kMaxLanes) + ", not " + std::to_string(run.lanes));
  if (!run.output.empty() && SaverFor(run.output) == nullptr)
    throw RenderError(ErrorKind::kUsage, "output",
                      run.output + ": give a picture name ending in " + SaverSuffixes());
}

void CheckLimits(const Scene &s, const RequestLimits &limits) {
  // A value equal to its limit passes. Taking long long lets limits of different integer types
  // share one check.
  auto above = [](const char *key, long long value, long long limit) {
    if (value > limit)
      throw RenderError(ErrorKind::kBadValue, key,
                        std::to_string(value) + " is above this server's limit of " + std::to_string(limit));
  };
  if (!s.maxiter_auto) // auto chooses within the limit
    above("maxiter", s.maxiter, limits.max_iter);
  above("supersample", s.view.supersample, limits.max_supersample);
  // Widened before multiplying, as 65536 x 65536 would overflow a 32-bit int. The area is limited,
  // not the sides: 8192 x 2048 is exactly the default 4096 * 4096 and passes.
  const long long pixels = static_cast<long long>(s.view.pixels_wide) * s.view.pixels_high;
  if (pixels > limits.max_pixels)
    throw RenderError(ErrorKind::kTooLarge, "width",
                      std::to_string(s.view.pixels_wide) + "x" + std::to_string(s.view.pixels_high) +
                          " is more than this server's " + std::to_string(limits.max_pixels) + " pixels");
}

DescriptionSource ReadDescriptionFile(const std::string &path) { return ReadDescriptionFile(path, PictureReaders()); }

std::string ParameterFileText(const Session &session) {
  return ParametersText(session.parameters, TextFor::kParameterFile);
}

std::string JobText(const Session &session) { return ParametersText(session.parameters, TextFor::kJob); }

PngWriter::Text PictureText(const Session &session) {
  return {{kParamsKeyword, ParametersText(session.parameters, TextFor::kPicture)},
          {"Software", SoftwareName()},
          {"Title", session.title()}};
}

Session Resolved(const Session &session, const PreparedRender &prepared) {
  // Works on a copy, so the caller's session keeps its auto setting. The whole scene is replaced,
  // not just the limit.
  Session resolved = session;
  resolved.parameters.scene = prepared.scene;
  return resolved;
}

std::string ShellWord(std::string_view word) {
  // An empty word must be quoted too, or the shell would drop it and shift the arguments after it.
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_.,/:+=%@") == std::string_view::npos)
    return std::string(word);
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (const char c : word)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string RenderCommand(const Session &session, const std::string &output) {
  const RenderParameters &p = session.parameters;
  // The defaults with the preset on top are what the command starts from when it is run, so only
  // settings that differ from this need writing.
  RenderParameters base;
  if (session.preset != nullptr)
    session.preset->Apply(base);
  std::string command = "orbitshade render " + ShellWord(session.plugin.Recorded()) + " -m " +
                        std::to_string(p.scene.inputs.method);
  // A preset the method chose by itself is left out, since the same method chooses it again. An
  // asked-for "none" must be written, or the method's own preset would come back.
  if (session.preset_asked)
    command += " --preset " + ShellWord(session.preset != nullptr ? session.preset->name : "none");
  for (const Parameter &parameter : Parameters()) {
    const std::string_view key = parameter.key;
    // The method is skipped because -m has already given it.
    if (parameter.scope != Scope::kPicture || parameter.flags == nullptr || key == "method")
      continue;
    if (parameter.relevant != nullptr && !parameter.relevant(p))
      continue;
    // On the command line a Julia constant asks for the Julia form.
    if (key == "julia" && !p.scene.map.julia)
      continue;
    const std::vector<std::string> values = parameter.get(p);
    // Compared as the text that would be written. A setting without values has nothing to put
    // after its option.
    if (values.empty() || values == parameter.get(base))
      continue;
    command += " --" + std::string(key);
    if (parameter.values == 0) // a switch: on, since the default is off
      continue;
    for (const std::string &v : values)
      command += " " + ShellWord(v);
  }
  if (!output.empty())
    command += " -o " + ShellWord(output);
  return command;
}

} // namespace orbitshade

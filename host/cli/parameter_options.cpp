// SPDX-License-Identifier: MIT
#include "parameter_options.h"

#include <algorithm>
#include <cctype>

#include "description/limits.h"
#include "description/presets.h"

namespace orbitshade {

namespace {

// The table's choices of `p` as help lists them.
std::string ChoicesText(const Parameter &p) {
  // Stays empty for a parameter without a list of choices.
  std::string out;
  if (p.choices != nullptr)
    for (const std::string &name : p.choices())
      out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The help of the rows whose choices are many or vary (maps, palettes)
// lists them from the table; the others say in words what each one does.
std::string HelpOf(const Parameter &p) {
  // The table's help names parameters by key; OptionSpelling turns those into what the user types
  // here.
  std::string help = SpellKeys(p.help, OptionSpelling);
  const std::string_view key = p.key;
  const std::string choices = ChoicesText(p);
  if (key == "palette")
    help += ": " + choices + ", or a .map file";
  else if (key == "map")
    help += ": " + choices;
  else if (key == "power")
    help += " (" + std::to_string(kMinMultibrotPower) + " to " + std::to_string(kMaxMultibrotPower) + ")";
  else if (key == "lanes")
    help += " (1 to " + std::to_string(kMaxLanes) + "; 0: the fastest measured)";
  else if (key == "threads")
    help += " (up to " + std::to_string(kMaxThreads) + "; 0: every core)";
  return help;
}

} // namespace

// Walks the parameter table once, creating an option and a Bound for each row it keeps. Parsing
// later writes into the Bound, and Source reads it back.
ParameterOptions::ParameterOptions(CLI::App &command, std::vector<std::string> without) {
  const RenderParameters defaults;
  // A later option overrides an earlier one.
  command.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  for (const Parameter &p : Parameters()) {
    // Null flags mean the parameter gets no option at all. Empty flags are different: the bare key
    // is used below, and a name without dashes makes CLI11 add a positional.
    if (p.flags == nullptr || std::find(without.begin(), without.end(), p.key) != without.end())
      continue;
    // CLI11 keeps references to the value fields of this Bound, so it must not move once the
    // option exists. Nodes of a std::map stay in place as later rows are inserted; a vector that
    // grows would leave the options writing to freed memory.
    auto [it, added] = bound_.try_emplace(p.key, Bound{&p, nullptr, {}, {}, false});
    Bound &b = it->second;
    const std::string flags = *p.flags ? p.flags : p.key;
    // A flag binds no variable; Source learns of it from the option's count.
    if (p.values == 0) {
      b.flag = true;
      b.option = command.add_flag(flags)->description(HelpOf(p));
      continue;
    }
    // One use of a pair takes two words, and with the take-last policy a repeated pair replaces
    // the earlier one as a whole.
    if (p.values == 2)
      b.option = command.add_option(flags, b.values, HelpOf(p))->type_size(2)->expected(1);
    else if (std::string_view(p.key) == "progress")
      // Alone, --progress asks for the bar (an empty value: see ApplyTo).
      b.option = command.add_option(flags, b.value, HelpOf(p) + "; alone: always")->expected(0, 1);
    else
      b.option = command.add_option(flags, b.value, HelpOf(p));
    b.option->type_name(p.value_names);
    const std::vector<std::string> shown = p.get(defaults);
    // A default text would also be what --progress alone gives.
    if (!shown.empty() && std::string_view(p.key) != "progress") {
      // A pair is shown as its two values with a space between, so "1" and "2" read "1 2".
      const std::string plain = p.values == 2 ? shown[0] + " " + shown[1] : shown.front();
      // Where a preset can set the key, the plain default holds only if the preset leaves it
      // alone, so the help says both. Neither branch assigns the bound value: a default is help
      // text and never counts as given.
      if (PresetSets(p.key))
        b.option->description(b.option->get_description() + " (default: the method's preset, else " + plain + ")");
      else
        b.option->default_str(plain);
    }
  }
}

// Lists only what the user typed, in table order rather than command-line order. Defaults are left
// out, since listing them would override settings from a file or preset.
DescriptionSource ParameterOptions::Source() const {
  DescriptionSource source{SourceKind::kOptions, {}, {}};
  for (const Parameter &p : Parameters()) {
    const auto it = bound_.find(std::string_view(p.key));
    // A key is missing from the map when the constructor passed over it; a count of zero means the
    // option was not used.
    if (it == bound_.end() || it->second.option->count() == 0)
      continue;
    const Bound &b = it->second;
    ParameterItem item{p.key, {}, 0};
    // For a flag, being in the list is the whole setting, so it carries no values.
    if (b.flag)
      item.values = {};
    else if (p.values == 2)
      item.values = b.values;
    else // alone, --progress asks for the bar
      item.values = {b.value.empty() && std::string_view(p.key) == "progress" ? std::string("always") : b.value};
    source.items.push_back(std::move(item));
  }
  return source;
}

std::string OptionSpelling(std::string_view key) {
  // Only a parameter with empty flags, a positional, is spelled in capitals: such a key `plugin`
  // gives PLUGIN. Other keys, including ones the table does not know, get two dashes.
  const Parameter *p = FindParameter(key);
  if (p != nullptr && p->flags != nullptr && *p->flags == '\0') {
    std::string name(key);
    for (char &c : name)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Must agree with the constructor's treatment of empty flags, or messages would name an option
    // that does not exist.
    return name;
  }
  return "--" + std::string(key);
}

void AddSettingsSourceOptions(CLI::App &command, std::string &params_file, std::string &preset) {
  // Both strings are bound by reference and filled during parsing, so the caller must keep them
  // alive until then.
  command.add_option("--params", params_file,
                     "Read parameters from a file (as --dump-params prints) or a picture; "
                     "the command line overrides them");
  command.add_option("--preset", preset,
                     "Settings under everything not set: a preset's name, or none for the plain "
                     "defaults (default: the plug-in's own for the method)")
      ->type_name("NAME|none");
}

Session OpenCommandSession(const std::string &params_file, const ParameterOptions &options,
                           const std::string &preset) {
  // Sources go in from weakest to strongest: the file first, then the options that override it.
  // Swapping the two would let the file win over the command line.
  SessionRequest request;
  if (!params_file.empty())
    request.sources.push_back(ReadDescriptionFile(params_file));
  request.sources.push_back(options.Source());
  request.preset = preset;
  Session session = OpenSession(request, PluginCatalog::Installed());
  // Checked on the merged result, so run settings from the file and from the options meet the same
  // limits.
  CheckRunSettings(session.parameters.run);
  return session;
}

} // namespace orbitshade

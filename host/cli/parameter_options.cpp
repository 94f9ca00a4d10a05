// SPDX-License-Identifier: MIT
#include "parameter_options.h"

#include <algorithm>

namespace orbitshade {

namespace {

std::string HelpOf(const Parameter &p) {
  std::string help = p.help;
  const std::string choices = ChoiceList(p.key);
  if (std::string_view(p.key) == "palette")
    help += ": " + choices + ", or a .map file";
  else if (std::string_view(p.key) == "map")
    help += ": " + choices;
  return help;
}

} // namespace

ParameterOptions::ParameterOptions(CLI::App &command, const RenderParameters &defaults,
                                   std::vector<std::string> without) {
  // A later option overrides an earlier one.
  command.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  for (const Parameter &p : Parameters()) {
    if (p.flags == nullptr || std::find(without.begin(), without.end(), p.key) != without.end())
      continue;
    auto [it, added] = bound_.try_emplace(p.key, Bound{&p, nullptr, {}, {}, false});
    Bound &b = it->second;
    const std::string flags = *p.flags ? p.flags : p.key;
    if (p.values == 0) {
      b.flag = true;
      b.option = command.add_flag(flags)->description(HelpOf(p));
      continue;
    }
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
    if (!shown.empty() && std::string_view(p.key) != "progress")
      b.option->default_str(p.values == 2 ? ValuesText(p, shown) : shown.front());
  }
}

bool ParameterOptions::Given(std::string_view key) const {
  const auto it = bound_.find(key);
  return it != bound_.end() && it->second.option->count() > 0;
}

void ParameterOptions::ApplyTo(RenderParameters &parameters) const {
  for (const Parameter &p : Parameters()) {
    const auto it = bound_.find(std::string_view(p.key));
    if (it == bound_.end() || it->second.option->count() == 0)
      continue;
    const Bound &b = it->second;
    const std::string value =
        b.value.empty() && std::string_view(p.key) == "progress" ? "always" : b.value;
    p.set(parameters, b.flag ? std::vector<std::string>{}
                      : p.values == 2 ? b.values
                                      : std::vector<std::string>{value});
  }
}

} // namespace orbitshade

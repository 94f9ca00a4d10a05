// SPDX-License-Identifier: MIT
#include "description/plugin_entry.h"

#include <cstdint>
#include <cstdio>

#include "description/presets.h"

namespace orbitshade {

namespace fs = std::filesystem;

const std::string &PluginEntry::DisplayTitle(int method) const {
  if (declared != nullptr) {
    const auto it = declared->declarations.methods.find(method);
    if (it != declared->declarations.methods.end() && !it->second.title.empty())
      return it->second.title;
  }
  return methods.at(static_cast<std::size_t>(method)).title;
}

std::string TableFingerprint(const std::vector<MethodInfo> &methods) {
  // FNV-1a over the row count and every title and note, each ended by a
  // zero byte so that moving text between fields changes the result.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  auto add = [&hash](std::string_view bytes) {
    for (const char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3ull;
    }
    hash *= 0x100000001b3ull; // the zero byte that ends the field
  };
  add(std::to_string(methods.size()));
  for (const MethodInfo &m : methods) {
    add(m.title);
    add(m.note);
  }
  char text[32];
  std::snprintf(text, sizeof text, "fnv1a64:%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string PluginName(const fs::path &path) { return path.stem().string(); }

bool IsBarePluginName(std::string_view text) {
  return !text.empty() && text.front() != '.' &&
         text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
             std::string_view::npos;
}

} // namespace orbitshade

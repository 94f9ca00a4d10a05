// SPDX-License-Identifier: MIT
// What can go wrong in a render, as a kind, the parameter it concerns and a
// one-line message. The library only reports; each front end decides what a
// kind means to its user (an exit code, an HTTP status) and how a parameter
// is spelled there ("--view-width" on the command line, "view-width" in a
// query). Messages name other parameters as {key}, for the same spelling.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orbitshade {

enum class ErrorKind {
  kUsage,         // a bad choice, or a missing or contradictory setting
  kBadValue,      // a value that does not parse, is not finite or is outside its range
  kPluginMissing, // no plug-in file at the path, or not a file
  kNotALibrary,   // the file is not a loadable library
  kNotAPlugin,    // a library without Info or Total
  kBrokenPlugin,  // a bad Total, a broken method table, a bind that installs nothing
  kBadMethod,     // a method index outside the table
  kTooLarge,      // a render too large for this machine's memory or a server's limits
  kOutput,        // the output cannot be written
  kBadInputFile,  // a parameter, palette or piece file that cannot be used
  kImprecise,     // a view narrower than the orbit arithmetic resolves
  kListen,        // a server cannot listen at its address: taken, not this machine's, not allowed
  kCancelled,     // the caller cancelled the job
  kInternal,      // anything else
};

// The kind's name for other languages: "usage", "bad-value", ...
inline std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::kUsage: return "usage";
  case ErrorKind::kBadValue: return "bad-value";
  case ErrorKind::kPluginMissing: return "plugin-missing";
  case ErrorKind::kNotALibrary: return "not-a-library";
  case ErrorKind::kNotAPlugin: return "not-a-plugin";
  case ErrorKind::kBrokenPlugin: return "broken-plugin";
  case ErrorKind::kBadMethod: return "bad-method";
  case ErrorKind::kTooLarge: return "too-large";
  case ErrorKind::kOutput: return "output";
  case ErrorKind::kBadInputFile: return "bad-input-file";
  case ErrorKind::kImprecise: return "imprecise";
  case ErrorKind::kListen: return "listen";
  case ErrorKind::kCancelled: return "cancelled";
  case ErrorKind::kInternal: return "internal";
  }
  return "internal";
}

// `text` with every {key} in it spelled by `spell`.
template <typename Spell> std::string SpellKeys(std::string_view text, Spell spell) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t open = text.find('{', at);
    const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, open - at));
    out += spell(text.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return out;
}

class RenderError : public std::runtime_error {
public:
  RenderError(ErrorKind kind, const std::string &message) : RenderError(kind, {}, message) {}
  // `key`: the parameter at fault, as the parameter table names it;
  // `context`: where it was found ("a.png: line 3: "), if anywhere.
  RenderError(ErrorKind kind, std::string key, const std::string &message, std::string context = {})
      : std::runtime_error(Spelled(context, key, message, Plain)), kind_(kind), key_(std::move(key)),
        message_(message), context_(std::move(context)) {}

  ErrorKind kind() const { return kind_; }
  const std::string &key() const { return key_; }
  // The message without the key, {key} references left in.
  const std::string &message() const { return message_; }

  // "CONTEXT KEY: message", every key spelled by `spell`; what() spells
  // them as the parameter table does.
  template <typename Spell> std::string Spelled(Spell spell) const {
    return Spelled(context_, key_, message_, spell);
  }

  // The same error found in a wider context.
  RenderError Within(const std::string &context) const {
    return RenderError(kind_, key_, message_, context + context_);
  }

private:
  static std::string Plain(std::string_view key) { return std::string(key); }

  template <typename Spell>
  static std::string Spelled(const std::string &context, const std::string &key, const std::string &message,
                             Spell spell) {
    return context + (key.empty() ? std::string() : spell(key) + ": ") + SpellKeys(message, spell);
  }

  ErrorKind kind_;
  std::string key_;
  std::string message_;
  std::string context_;
};

} // namespace orbitshade

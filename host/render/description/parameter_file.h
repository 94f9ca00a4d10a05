// SPDX-License-Identifier: MIT
// Where a description's settings come from, each source read once: a
// parameter file as --dump-params prints it, a picture this program
// rendered (its parameters are in a text chunk or a header attribute), a front end's own options,
// or a request from elsewhere (the explorer's page). A source is its items;
// applying one follows the rules of its kind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "description/parameters.h"

namespace orbitshade {

enum class SourceKind {
  // A file the user wrote or had written: may name a library by path and
  // say how this machine runs the render.
  kParameterFile,
  // A picture's text: only what shapes its pixels and the name of its
  // plug-in. Never a path to a library, which file is written, how the
  // render runs, nor a palette file: a picture from elsewhere must not
  // choose code or files.
  kPicture,
  // A front end's own settings, such as the command line's options.
  kOptions,
  // A request from elsewhere: only what shapes the pixels; anything else is
  // refused, and so is a palette file.
  kQuery,
};

// A picture's text or a request: from elsewhere, so it names a plug-in only
// by name and never a palette file.
inline bool FromElsewhere(SourceKind kind) { return kind == SourceKind::kPicture || kind == SourceKind::kQuery; }

struct DescriptionSource {
  SourceKind kind = SourceKind::kOptions;
  std::string origin; // for messages: the file's path; empty for options
  std::vector<ParameterItem> items;

  // The last item that sets `key`, or nullptr.
  const ParameterItem *Find(std::string_view key) const;
};

// Parameter files are small; a picture's are inside it, and held to the
// same size (its reader's bound): reading costs a few dozen bytes for each
// byte of text.
inline constexpr std::uintmax_t kMaxParamsBytes = 1 << 20;

// What reads the description back from one kind of picture file. The
// output stage, which writes the pictures, offers one per kind
// (output/savers.h); the description knows no file format.
struct PictureReader {
  std::string_view name; // for messages
  // Whether the file is a picture of this kind, by its content.
  bool (*holds)(const std::string &path);
  // The parameter text the picture carries; nullopt when it carries none.
  std::optional<std::string> (*parameters)(const std::string &path);
};

// Reads a parameter file, or a picture that one of `pictures` holds.
// Throws RenderError (bad input file) naming the path.
DescriptionSource ReadDescriptionFile(const std::string &path, std::span<const PictureReader> pictures);

// The same for text already read.
DescriptionSource ReadDescriptionText(std::string_view text, SourceKind kind, std::string origin = {});

// Sets what the source's items set, in order, by the rules of its kind,
// except the keys `skip` names (a plug-in resolved apart, or what a later
// source sets). Throws RenderError: naming the line for files (a value that
// is not a number stays a bad value; any other fault makes the file
// unusable), naming the key otherwise.
void ApplySource(RenderParameters &parameters, const DescriptionSource &source,
                 const std::function<bool(std::string_view key)> &skip = nullptr);

// Reading and applying at once, where no layering is needed.
void ApplyParameterFile(RenderParameters &parameters, const std::string &path,
                        std::span<const PictureReader> pictures,
                        const std::function<bool(std::string_view key)> &skip);
void ApplyParameterText(RenderParameters &parameters, std::string_view text, bool picture,
                        const std::function<bool(std::string_view key)> &skip);

} // namespace orbitshade

// SPDX-License-Identifier: MIT
// Guesses at what a mistyped name meant: the subcommands and options of the
// command line, the values of a choice (--map mandlebrot), plug-in names.
#pragma once

#include <string>
#include <vector>

namespace orbitshade {

// The candidate closest to `word` by edit distance, if it is close enough
// to be a typo of it (a few letters, or a third of its length); else empty.
std::string ClosestName(const std::string &word, const std::vector<std::string> &candidates);

// "; did you mean 'NAME'?" for the closest candidate, or empty.
std::string DidYouMean(const std::string &word, const std::vector<std::string> &candidates);

} // namespace orbitshade

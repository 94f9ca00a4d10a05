// SPDX-License-Identifier: MIT
#include "description/spelling.h"

#include <algorithm>

namespace orbitshade {

namespace {

// Suggests a candidate for a mistyped word by Levenshtein distance, worked out in a single row of
// the table, where diagonal keeps the value that the previous step overwrote.
std::size_t EditDistance(const std::string &a, const std::string &b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

} // namespace

std::string ClosestName(const std::string &word, const std::vector<std::string> &candidates) {
  std::string best;
  // One more than the distance allowed: a word of 5 letters may differ by 2 changes, one of 12 by
  // 4.
  std::size_t best_distance = std::max<std::size_t>(2, word.size() / 3) + 1;
  for (const std::string &c : candidates) {
    const std::size_t d = EditDistance(word, c);
    // A candidate that starts with the word may lie one past the limit, as render does for ren at
    // distance 3, but only while nothing else has been found.
    if (d < best_distance || (d == best_distance && best.empty() && c.rfind(word, 0) == 0)) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

std::string DidYouMean(const std::string &word, const std::vector<std::string> &candidates) {
  const std::string close = ClosestName(word, candidates);
  return close.empty() || close == word ? std::string() : "; did you mean '" + close + "'?";
}

} // namespace orbitshade

/*
 * Helpers for command-line parser tests: one joins words with spaces, the other runs the real
 * parser on words given without the program name.
 */
#pragma once

#include <string>
#include <vector>

#include "tarn/cli/cli.hpp"

namespace tarn::cli::testing {

inline std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    // A leading empty word adds no space: {"", "a"} gives "a".
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Parses "tarn" followed by `words`.
inline std::expected<Cli, Exit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "tarn");
  return parse_args(words);
}

}  // namespace tarn::cli::testing

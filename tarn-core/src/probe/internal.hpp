#pragma once
// Text helpers shared by the probe sources and their tests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_proto/utf8.hpp"

namespace tarn_core::probe::detail {

// Where `program` is found on PATH, searching only absolute directories:
// a relative entry (or an empty one, meaning ".") would otherwise pick up a
// program of that name from the directory being probed. A name with a "/"
// is taken as it is.
std::optional<std::string> find_program(std::string_view program);

// Calls f(line) for every line: split at "\n", a "\r" right before it
// dropped, a last line without "\n" included, nothing after a final "\n".
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

using tarn_proto::utf8::split_fields;

}  // namespace tarn_core::probe::detail

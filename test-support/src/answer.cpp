#include "tarn_test/answer.hpp"

#include <gtest/gtest.h>

namespace tarn_test {

namespace {
// Enough of an answer to see what it was; a snapshot can be megabytes.
constexpr std::size_t kShown = 2000;
}  // namespace

nlohmann::json answer(std::string_view text, std::string_view told, std::source_location at) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "… (" + std::to_string(text.size()) + " bytes)";
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
      << "the answer is not JSON: " << (text.empty() ? std::string("(nothing)") : "`" + shown + "`")
      << (told.empty() ? "" : "; ") << told;
  return nlohmann::json::object();
}

}  // namespace tarn_test

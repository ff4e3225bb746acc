#pragma once
// A daemon's answer read as JSON in a test: what a `--json` command printed,
// or a reply line. An answer that is not JSON (empty, as when the call
// failed because Chromium did not answer within its bound, or cut short)
// fails the calling test at the caller's line, showing the text and what the
// caller adds (the command's status and standard error), instead of throwing
// out of the test with nothing of what was said. The test goes on with an
// empty object, so what it reads from it next is missing, not an exception.
//
//   const nlohmann::json made = tarn_test::answer(r.out, "stderr: " + r.err);
//   const std::string surface = made.value("surface", "");
//
// A poll that may see a bad answer before a good one (inside `eventually`)
// parses without this: only its last answer is a failure.

#include <nlohmann/json.hpp>

#include <source_location>
#include <string_view>

namespace tarn_test {

nlohmann::json answer(std::string_view text, std::string_view told = {},
                      std::source_location at = std::source_location::current());

}  // namespace tarn_test

// The console, exception and log entries built from a page's DevTools
// events: whatever the event holds, each entry has exactly its own keys,
// its type, level and text are strings (the level one of three), and it
// writes out as JSON that reads back the same, so "browser.console" and
// "browser.errors" can always answer.

#include "fuzz_check.hpp"
#include "tarn_browser/surface/events.hpp"
#include "tarn_proto/json.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;

void check(const json& e, std::initializer_list<const char*> keys) {
  FUZZ_CHECK(e.is_object());
  FUZZ_CHECK(e.size() == keys.size());
  for (const char* k : keys) FUZZ_CHECK(e.contains(k));
  FUZZ_CHECK(e["type"].is_string() && e["text"].is_string() && e["level"].is_string());
  auto text = tarn_proto::json::to_text(e);
  auto back = tarn_proto::json::parse_value(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == e);
}

void all_entries(const json& params) {
  using namespace tarn_browser::surface;
  const json console = console_entry(params);
  check(console, {"level", "text", "timestamp", "type"});
  const std::string level = console["level"];
  FUZZ_CHECK(level == "error" || level == "warning" || level == "info");
  check(exception_entry(params), {"column", "level", "line", "text", "type", "url"});
  check(log_entry(params), {"level", "line", "text", "type", "url"});
  (void)arg_text(params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // DevTools messages reach the builders only as parsed JSON.
  auto value = tarn_proto::json::parse_value(text);
  if (!value) return 0;
  all_entries(*value);
  // The same value where each builder looks deeper.
  all_entries(json{{"type", "error"}, {"args", json::array({*value, *value})}});
  all_entries(json{{"exceptionDetails", *value}});
  all_entries(json{{"exceptionDetails", {{"exception", *value}}}});
  return 0;
}

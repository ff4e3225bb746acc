// One DevTools message from Chromium, as the connection's reader takes it:
// no text crashes the reading; a text that does not parse but has a
// readable top-level "id" still becomes the reply to that id, so no caller
// is left waiting; surrogate repair keeps the length and leaves nothing to
// repair behind.

#include "fuzz_check.hpp"
#include "tarn_browser/cdp/message.hpp"
#include "tarn_proto/json.hpp"

#include <cstdint>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tarn_browser::cdp;
  const Incoming in = read_message(text);
  const auto fixed = replace_lone_surrogates(text);
  if (fixed) {
    FUZZ_CHECK(fixed->size() == text.size());
    FUZZ_CHECK(!replace_lone_surrogates(*fixed));
  }
  const bool parses = tarn_proto::json::parse_value(text).has_value() ||
                      (fixed && tarn_proto::json::parse_value(*fixed).has_value());
  if (auto id = find_reply_id(text); id && !parses)
    FUZZ_CHECK(std::holds_alternative<Reply>(in) && std::get<Reply>(in).id == *id);
  return 0;
}

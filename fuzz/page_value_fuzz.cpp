// Reading page values back: any text a page (or a host) hands back gives a
// value or a readable error, and the repair of broken page text changes
// nothing a JSON reader already accepts and is done in one go.

#include "fuzz_check.hpp"
#include "tarn_core/app_browser/methods.hpp"
#include "tarn_proto/browser_js.hpp"
#include "tarn_proto/json.hpp"
#include "tarn_proto/utf8.hpp"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string repaired = tarn_proto::browser_js::well_formed_json(text);
  FUZZ_CHECK(tarn_proto::browser_js::well_formed_json(repaired) == repaired);
  if (tarn_proto::json::parse_value(text)) FUZZ_CHECK(repaired == text);
  if (!tarn_proto::utf8::is_valid(text)) return 0;  // hosts hand over text, never stray bytes
  auto v = tarn_core::app_browser::decode(nlohmann::json(std::string(text)));
  if (!v) {
    FUZZ_CHECK(v.error().code == tarn_proto::RpcErrorCode::Internal);
    FUZZ_CHECK(!v.error().message.empty());
  } else {
    (void)tarn_proto::json::to_text(*v);
  }
  return 0;
}

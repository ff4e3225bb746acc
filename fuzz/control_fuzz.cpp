// The control-mode line handler, fed the input split at line feeds as tmux's
// output would be: no line crashes it, a reply leaves no block open and no
// lines behind, and every reply text is valid UTF-8.

#include "fuzz_check.hpp"
#include "tarn_core/tmux/control.hpp"
#include "tarn_proto/utf8.hpp"

#include <cstdint>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  tarn_core::tmux::ControlParser parser;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto outcome = tarn_core::tmux::handle_line(parser, line);
    if (auto* reply = std::get_if<tarn_core::tmux::BlockReply>(&outcome)) {
      FUZZ_CHECK(!parser.open.has_value());
      FUZZ_CHECK(parser.lines.empty());
      FUZZ_CHECK(tarn_proto::utf8::is_valid(reply->text));
    }
  }
  return 0;
}

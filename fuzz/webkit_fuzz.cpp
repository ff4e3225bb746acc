// One line from the WebKit helper, as the supervisor takes it: no text
// crashes the reading or the handling; a reply reaches only the call it
// names; an event reaches the subscriber at most once; a screen image is
// exactly the decoding of its base64 text; and no message makes the backend
// remember a page it was never asked for.

#include "fuzz_check.hpp"
#include "tarn_core/text/base64.hpp"
#include "tarn_core/webkit/backend.hpp"
#include "tarn_proto/utf8.hpp"

#include <cstdint>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarn_core;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto message = webkit::parse_line(line);
  if (!tarn_proto::utf8::is_valid(line)) FUZZ_CHECK(!message);
  if (!message) return 0;

  webkit::Shared shared;
  shared.state.lock()->surfaces = {{"surface:1", "about:blank"}};
  auto [slot, answer] = async::oneshot<webkit::Reply>();
  shared.state.lock()->pending.emplace(1, std::move(slot));
  auto [to, events] = async::unbounded_channel<tarn_proto::BrowserEvent>();
  shared.state.lock()->subscribers.push_back(std::move(to));

  webkit::handle_message(shared, *message);

  const auto id = message->is_object() ? message->find("id") : message->end();
  const bool reply = message->is_object() && id != message->end() && id->is_number_unsigned();
  const bool to_one = reply && id->get<std::uint64_t>() == 1;
  FUZZ_CHECK(shared.state.lock()->pending.count(1) == (to_one ? 0u : 1u));
  FUZZ_CHECK(shared.state.lock()->surfaces.size() <= 1);

  auto ev = events.try_recv();
  FUZZ_CHECK(!events.try_recv());
  if (reply) FUZZ_CHECK(!ev);
  if (ev) {
    if (auto* frame = std::get_if<tarn_proto::browser_event::ScreencastFrame>(&*ev)) {
      const auto jpeg = message->find("jpeg");
      const std::string text = jpeg != message->end() && jpeg->is_string() ? jpeg->get<std::string>() : "";
      auto decoded = text::base64::decode(text);
      FUZZ_CHECK(decoded && *decoded == frame->data);
    }
  }
  return 0;
}

// One DevTools message from Chromium, as the connection's reader takes it:
// no text crashes the reading; a text that does not parse but has a
// readable top-level "id" still becomes the reply to that id, so no caller
// is left waiting; surrogate repair keeps the length and leaves nothing to
// repair behind. The same bytes as a stretch of the pipe: wherever the reads
// split them, the same messages come out, none holding a NUL or running past
// the limit.

#include "fuzz_check.hpp"
#include "tarn_browser/cdp/message.hpp"
#include "tarn_proto/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

struct Split {
  std::vector<std::string> messages;
  std::size_t dropped = 0;
};

Split split_pipe(std::string_view bytes, std::size_t cut) {
  constexpr std::size_t kLimit = 64;
  tarn_browser::cdp::MessageSplitter split(kLimit);
  Split out;
  auto take = [&](std::string_view m) {
    FUZZ_CHECK(m.find('\0') == std::string_view::npos);
    FUZZ_CHECK(m.size() <= kLimit);
    out.messages.emplace_back(m);
  };
  auto dropped = [&](std::string_view head) {
    FUZZ_CHECK(head.size() <= tarn_browser::cdp::MessageSplitter::kHeadKept);
    ++out.dropped;
  };
  split.feed(bytes.substr(0, cut), take, dropped);
  split.feed(bytes.substr(cut), take, dropped);
  return out;
}

}  // namespace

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
  if (size > 0) {
    const Split whole = split_pipe(text, text.size());
    const Split cut = split_pipe(text, data[0] % size);
    FUZZ_CHECK(whole.dropped == cut.dropped);
    FUZZ_CHECK(whole.messages == cut.messages);
  }
  return 0;
}

// libFuzzer entry: the scanner (both reading paths) and the frame decoder on
// arbitrary bytes. Whatever a reader accepts must write back to text that
// reads the same.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarn_proto/frame.hpp"
#include "tarn_proto/records.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto first = tarn_proto::from_json<T>(text);
  if (!first) return;
  const std::string written = tarn_proto::to_json(*first);
  auto second = tarn_proto::from_json<T>(written);
  if (!second || tarn_proto::to_json(*second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  round_trip<tarn_proto::ClientMsg>(bytes);
  round_trip<tarn_proto::ServerMsg>(bytes);
  round_trip<std::vector<tarn_proto::Workspace>>(bytes);
  if (auto node = tarn_proto::json::parse_node(bytes)) {
    (void)tarn_proto::from_node<tarn_proto::Tree>(*node);
    (void)tarn_proto::from_node<tarn_proto::BrowserInputEvent>(*node);
  }
  if (auto f = tarn_proto::frame::decode(bytes)) {
    auto again = tarn_proto::frame::encode(*f);
    if (!again || *again != bytes) std::abort();
  }
  return 0;
}

// The JSON readers, direct (from text) and buffered (scanned tree, then
// record), and the control socket's request reader: any bytes give a value or
// an error, and whatever is accepted writes back to a text that reads the same.

#include "fuzz_check.hpp"
#include "tarn_proto/codec.hpp"
#include "tarn_proto/records.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

template <class T>
void direct(std::string_view text) {
  auto v = tarn_proto::from_json<T>(text);
  if (!v) {
    FUZZ_CHECK(!v.error().full().empty());
    return;
  }
  const std::string written = tarn_proto::to_json(*v);
  auto again = tarn_proto::from_json<T>(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(tarn_proto::to_json(*again) == written);
}

template <class T>
void buffered(const tarn_proto::json::Node& node) {
  auto v = tarn_proto::from_node<T>(node);
  if (!v) {
    FUZZ_CHECK(!v.error().full().empty());
    return;
  }
  const std::string written = tarn_proto::to_json(*v);
  auto again = tarn_proto::from_json<T>(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(tarn_proto::to_json(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  direct<tarn_proto::ClientMsg>(text);
  direct<tarn_proto::ServerMsg>(text);
  direct<tarn_proto::RpcRequest>(text);
  direct<tarn_proto::RpcResponse>(text);
  direct<tarn_proto::Tree>(text);
  if (auto node = tarn_proto::json::parse_node(text)) {
    (void)tarn_proto::json::to_value(*node);
    buffered<tarn_proto::ClientMsg>(*node);
    buffered<tarn_proto::ServerMsg>(*node);
    buffered<tarn_proto::Workspace>(*node);
  }
  // What the daemon answers for a line: a blank line, a request, or a reply
  // that is itself well-formed.
  auto action = tarn_proto::rpc::read_request_line(text);
  if (action.kind == tarn_proto::rpc::LineAction::Kind::Reply) {
    const std::string line = tarn_proto::rpc::reply_line(action.reply);
    FUZZ_CHECK(!line.empty() && line.back() == '\n');
    FUZZ_CHECK(tarn_proto::from_json<tarn_proto::RpcResponse>(std::string_view(line).substr(0, line.size() - 1)));
  }
  return 0;
}

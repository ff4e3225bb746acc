/*
 * Measures how deeply a layout is split and carries messages to and from text. SharedServerMsg
 * serializes its message once and keeps both in one immutable shared body, while the read and
 * print functions delegate to the JSON codecs.
 */
#include <algorithm>

#include "tarn_proto/printed.hpp"
#include "tarn_proto/records.hpp"

namespace tarn_proto {

std::size_t split_depth(const Layout& layout) {
  // Iterative, so a layout deeper than any limit cannot exhaust the stack.
  std::size_t deepest = 0;
  std::vector<std::pair<const Layout*, std::size_t>> todo{{&layout, 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    // A layout without splits has depth 0; a split with another split inside has depth 2.
    deepest = std::max(deepest, depth);
    if (const auto* split = std::get_if<layout::Split>(node)) {
      todo.push_back({&*split->first, depth + 1});
      todo.push_back({&*split->second, depth + 1});
    }
  }
  return deepest;
}

SharedServerMsg::SharedServerMsg(ServerMsg msg) {
  // Must come before the move below, which empties msg.
  std::string text = to_json(msg);
  body_ = std::make_shared<const Body>(Body{std::move(msg), std::move(text)});
}

Result<ClientMsg> read_client_msg(std::string_view text) { return from_json<ClientMsg>(text); }
Result<ServerMsg> read_server_msg(std::string_view text) { return from_json<ServerMsg>(text); }

std::string print(const ServerMsg& msg) {
  std::string out;
  json::Codec<ServerMsg>::print(out, msg);
  return out;
}

std::string print(const RpcResponse& response) {
  std::string out;
  json::Codec<RpcResponse>::print(out, response);
  return out;
}

}  // namespace tarn_proto

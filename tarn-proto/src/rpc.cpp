#include "tarn_proto/rpc.hpp"

#include "tarn_proto/utf8.hpp"

#include <algorithm>

namespace tarn_proto::rpc {
namespace {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view line) {
  std::size_t begin = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < line.size();) {
    const utf8::Decoded d = utf8::decode(line, i);
    if (!d.ok || !is_space(d.code_point)) {
      if (begin == std::string_view::npos) begin = i;
      end = i + d.length;
    }
    i += d.length;
  }
  return begin == std::string_view::npos ? std::string_view() : line.substr(begin, end - begin);
}

LineAction read_request_line(std::string_view line) {
  LineAction a;
  line = trim(line);
  if (line.empty()) return a;
  auto request = from_json<RpcRequest>(line);
  if (request) {
    a.kind = LineAction::Kind::Dispatch;
    a.request = std::move(*request);
  } else {
    a.kind = LineAction::Kind::Reply;
    a.reply = RpcResponse::failure(0, RpcErrorCode::InvalidParams, "bad request JSON: " + request.error().full());
  }
  return a;
}

std::string request_line(const RpcRequest& request) {
  std::string out = to_json(request);
  out.push_back('\n');
  return out;
}

std::string reply_line(const RpcResponse& response) {
  std::string out = to_json(response);
  out.push_back('\n');
  return out;
}

std::optional<Result<std::string>> LineBuffer::next() {
  const std::size_t nl = buf_.find('\n', std::max(start_, scanned_));
  if (nl == std::string::npos) {
    scanned_ = buf_.size();
    if (start_ > 0 && start_ * 2 >= buf_.size()) {  // keep the buffer from growing without end
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    return std::nullopt;
  }
  std::string_view line(buf_.data() + start_, nl - start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  start_ = nl + 1;
  if (!utf8::is_valid(line)) return Result<std::string>(fail("stream did not contain valid UTF-8"));
  return Result<std::string>(std::string(line));
}

Result<RpcResponse> read_reply_line(std::optional<std::string_view> line) {
  if (!line) return fail("daemon closed the connection without a reply");
  const std::string_view trimmed = trim(*line);
  auto response = from_json<RpcResponse>(trimmed);
  if (!response) return fail(std::move(response.error()).context("parsing response: " + std::string(trimmed)));
  return response;
}

std::expected<nlohmann::json, RpcError> take_result(RpcResponse response) {
  if (response.error) return std::unexpected(std::move(*response.error));
  if (!response.result) return nlohmann::json::object();
  return std::move(*response.result);
}

}  // namespace tarn_proto::rpc

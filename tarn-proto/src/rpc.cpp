#include "tarn_proto/rpc.hpp"

#include "tarn_proto/utf8.hpp"

#include <algorithm>
#include <string>

namespace tarn_proto::rpc {
LineAction read_request_line(std::string_view line) {
  LineAction a;
  // Said where, so the sender can find what broke its text; and answered
  // like any other unreadable line, so what it sent behind it is served.
  if (const std::size_t valid = utf8::valid_prefix(line); valid != line.size()) {
    a.kind = LineAction::Kind::Reply;
    a.reply = RpcResponse::failure(0, RpcErrorCode::InvalidParams,
                                   "bad request: not UTF-8 at byte offset " + std::to_string(valid));
    return a;
  }
  line = utf8::trim(line);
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

namespace {

// Room a line buffer keeps for the lines to come; a longer line's (a paste's)
// is given back with that line.
constexpr std::size_t kKeptRoom = 64 * 1024;

}  // namespace

std::optional<std::string> LineBuffer::next() {
  const std::size_t nl = buf_.find('\n', std::max(start_, scanned_));
  if (nl == std::string::npos) {
    scanned_ = buf_.size();
    if (start_ > 0 && start_ * 2 >= buf_.size()) {  // keep the buffer from growing without end
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      // A long line handed out before a part of the next leaves its room
      // here, which a connection that stays open would hold while it lasts.
      if (buf_.capacity() > kKeptRoom && buf_.size() * 4 < buf_.capacity()) buf_.shrink_to_fit();
    }
    return std::nullopt;
  }
  std::size_t end = nl;
  if (end > start_ && buf_[end - 1] == '\r') --end;
  if (nl + 1 == buf_.size() && end - start_ > kKeptRoom) {
    // A long line, and the last there is: it leaves with the buffer's own
    // memory instead of a copy, so that it is held once, by its reader.
    std::string line = std::move(buf_);
    line.resize(end);
    line.erase(0, start_);
    buf_ = std::string();
    start_ = scanned_ = 0;
    return line;
  }
  std::string line(buf_.data() + start_, end - start_);
  start_ = nl + 1;
  return line;
}

Result<RpcResponse> read_reply_line(std::optional<std::string_view> line) {
  if (!line) return fail("daemon closed the connection without a reply");
  const std::string_view trimmed = utf8::trim(*line);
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

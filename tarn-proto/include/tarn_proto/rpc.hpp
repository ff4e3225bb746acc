#pragma once
// The request envelope of the control socket and of the WebSocket `rpc` /
// `rpc_result` messages, and the line protocol of the control socket as pure
// functions (no sockets here): one compact JSON record per line each way.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "tarn_proto/codec.hpp"

namespace tarn_proto {

enum class RpcErrorCode : std::uint8_t { UnknownMethod, InvalidParams, NotFound, Unsupported, Internal, Busy };

constexpr std::array<EnumName, 6> enum_names(RpcErrorCode) {
  return {{{"unknown_method", "UnknownMethod"},
           {"invalid_params", "InvalidParams"},
           {"not_found", "NotFound"},
           {"unsupported", "Unsupported"},
           {"internal", "Internal"},
           {"busy", "Busy"}}};
}
// "not_found" / `NotFound`.
constexpr std::string_view wire_name(RpcErrorCode c) { return enum_names(c)[static_cast<std::size_t>(c)].wire; }
constexpr std::string_view printed_name(RpcErrorCode c) {
  return enum_names(c)[static_cast<std::size_t>(c)].printed;
}

struct RpcError {
  RpcErrorCode code = RpcErrorCode::Internal;
  std::string message;

  static constexpr std::string_view kName = "RpcError";
  static constexpr auto kFields = std::tuple{
      field("code", &RpcError::code),
      field("message", &RpcError::message),
  };
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

struct RpcRequest {
  std::uint64_t id = 0;  // 1 from the command line, 0 for requests the daemon makes to itself
  std::string method;    // "workspace.new"
  nlohmann::json params;  // null when there are none

  static constexpr std::string_view kName = "RpcRequest";
  static constexpr auto kFields = std::tuple{
      field("id", &RpcRequest::id),
      field("method", &RpcRequest::method),
      field("params", &RpcRequest::params).or_default(),
  };
  friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

// Holds `result` on success and `error` on failure. A null result is written
// as "result":null and reads back as absent.
struct RpcResponse {
  std::uint64_t id = 0;
  std::optional<nlohmann::json> result;
  std::optional<RpcError> error;

  static RpcResponse success(std::uint64_t id, nlohmann::json result) { return {id, std::move(result), {}}; }
  static RpcResponse failure(std::uint64_t id, RpcErrorCode code, std::string message) {
    return {id, {}, RpcError{code, std::move(message)}};
  }

  static constexpr std::string_view kName = "RpcResponse";
  static constexpr auto kFields = std::tuple{
      field("id", &RpcResponse::id),
      field("result", &RpcResponse::result).omit_absent(),
      field("error", &RpcResponse::error).omit_absent(),
  };
  friend bool operator==(const RpcResponse&, const RpcResponse&) = default;
};

namespace rpc {

// ---- daemon side

// What the daemon does with one received line.
struct LineAction {
  enum class Kind : std::uint8_t {
    Skip,      // blank: no reply
    Dispatch,  // `request` goes to the dispatcher
    Reply,     // unreadable: answer with `reply` at once
  };
  Kind kind = Kind::Skip;
  RpcRequest request;
  RpcResponse reply;
};
// A line that is not UTF-8 is unreadable too, answered with where it breaks.
LineAction read_request_line(std::string_view line);

// The record as one line, ready to write: compact JSON and "\n".
std::string request_line(const RpcRequest& request);
std::string reply_line(const RpcResponse& response);

// Splits a byte stream into lines. A line ends at "\n"; a "\r" right before it
// is not part of the line. Lines come out as they were sent, UTF-8 or not:
// read_request_line answers one that is not.
class LineBuffer {
 public:
  void append(std::string_view bytes) { buf_.append(bytes); }
  // The next complete line, or nullopt when none is complete yet.
  std::optional<std::string> next();
  // Bytes of the line not yet complete.
  std::size_t pending() const { return buf_.size() - start_; }
  // Bytes of memory the buffer holds: little more than what is pending.
  std::size_t held() const { return buf_.capacity(); }

 private:
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // no line feed in [start_, scanned_): a long line is searched once
};

// ---- client side

// Reads the reply line; nullopt when the stream ended first.
Result<RpcResponse> read_reply_line(std::optional<std::string_view> line);
// The result of a response (an empty object when it carries none), or its error.
std::expected<nlohmann::json, RpcError> take_result(RpcResponse response);

}  // namespace rpc
}  // namespace tarn_proto

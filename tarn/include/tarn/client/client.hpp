#pragma once
// The client's road to the daemon: where the control socket is, and one
// request over one connection (one line out, one line back).

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarn_proto/error.hpp"
#include "tarn_proto/rpc.hpp"

namespace tarn {

using tarn_proto::Error;
using tarn_proto::Result;

// TARN_SOCKET when set and not empty, else "tarn.sock" in the state directory.
std::string default_socket();

// Adds "caller_workspace", "caller_surface" (from TARN_WORKSPACE_ID and
// TARN_SURFACE_ID, when set) and "caller_pid" to object params.
void add_caller_fields(nlohmann::json& params);

// One request: connect, write the request line, read the reply line. A
// daemon error comes back as "message (CodeName)".
Result<nlohmann::json> call(const std::string& socket, std::string_view method, nlohmann::json params);

// How far one request got: the daemon's answer (its result, or the error it
// sent), or no answer and why, and whether the request had gone out whole
// before then (the daemon may have acted on it without answering).
struct Asked {
  std::optional<std::expected<nlohmann::json, tarn_proto::RpcError>> answer;
  Error failure;  // when there is no answer
  bool sent = false;
};
// `call`, telling its outcomes apart.
Asked ask(const std::string& socket, std::string_view method, nlohmann::json params);

// As `call`, but gives up once `limit` has passed since the call began
// (connecting, writing and reading together); nullopt is the time-out.
std::optional<Result<nlohmann::json>> call_within(const std::string& socket, std::string_view method,
                                                  nlohmann::json params, std::chrono::milliseconds limit);

// call_within 500 ms.
std::optional<Result<nlohmann::json>> call_quick(const std::string& socket, std::string_view method,
                                                 nlohmann::json params);

}  // namespace tarn

#pragma once
// SEAM: the daemon round trip used by wait-for and the hooks, until the
// client's own `tarn::call` / `tarn::call_quick` are merged; then this header
// only forwards to them and agent_call.cpp goes.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tarn_proto/error.hpp"

namespace tarn::agent {

// One request on its own connection: the result, or the daemon's error as
// "message (Code)", or the connection's error.
tarn_proto::Result<nlohmann::json> call(const std::string& socket, const std::string& method, nlohmann::json params);

// The same, abandoned after 500 ms: nullopt then.
std::optional<tarn_proto::Result<nlohmann::json>> call_quick(const std::string& socket, const std::string& method,
                                                            nlohmann::json params);

}  // namespace tarn::agent

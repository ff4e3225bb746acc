#pragma once
// Calls to browser pages hosted inside the desktop app: the table of calls
// waiting for the app's answer, and the sending of one call to the newest
// connected app client.

#include "tarn_core/async/channel.hpp"
#include "tarn_proto/browser.hpp"
#include "tarn_proto/rpc.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarn_core::rpc {
class Services;
}

namespace tarn_core::app_browser {

// Pending calls to in-app browser pages; the caller holds the mutex that
// guards the table around every use. Each call remembers the client it was
// sent to: only that client may answer it, or any local client could hand
// forged page results to the request.
struct AppCalls {
  using Answer = std::expected<nlohmann::json, std::string>;
  struct Pending {
    std::uint64_t client = 0;
    async::OneshotSender<Answer> slot;
  };
  std::uint64_t last_id = 0;  // the last call id handed out; ids are never reused
  std::unordered_map<std::uint64_t, Pending> pending;

  // A new call to `client`: its id and where its answer arrives.
  std::pair<std::uint64_t, async::OneshotReceiver<Answer>> start(std::uint64_t client);
  // Answers the call with the error when one is given, else with the value,
  // when `client` is the one it was sent to; anything else (an unknown or
  // finished id, another client, a receiver that gave up) is dropped
  // without a report.
  void finish(std::uint64_t id, std::uint64_t client, nlohmann::json value, std::optional<std::string> error);
  // Drops the call unanswered; a later answer to it is ignored.
  void forget(std::uint64_t id) { pending.erase(id); }
};

// Queues one "app_browser_call" on the newest connected app client and
// gives the call id and where its answer arrives. Fails with `unsupported`
// when no app client is connected or its queue is full.
std::expected<std::pair<std::uint64_t, async::OneshotReceiver<AppCalls::Answer>>, tarn_proto::RpcError> call_app(
    rpc::Services& services, std::string surface, tarn_proto::AppBrowserOp op);

}  // namespace tarn_core::app_browser

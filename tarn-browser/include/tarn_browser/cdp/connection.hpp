#pragma once
// The one DevTools WebSocket to a running Chromium.
//
//   auto conn = co_await CdpConnection::connect("ws://127.0.0.1:9222/devtools/browser/...");
//   auto r = co_await conn->call("Target.createTarget", {{"url", "about:blank"}});
//   conn->register_session(session_id, events_tx);   // that page's events
//   conn->set_browser_sink(browser_tx);              // events without a session
//
// Calls carry no time limit: each waits for its reply or for the end of the
// connection, which fails every waiting call with "CDP connection closed".
// A connection is never reopened. Handles are cheap copies of one
// connection; when the last handle goes, the socket is closed. A handle must
// outlive the calls made through it.
//
// Reading and writing run on one strand: a reader task takes every message
// and hands replies to their callers' one-shot slots and events to
// unbounded channels, so a slow consumer never holds up anyone's reply; a
// writer task sends the queued commands one message at a time.

#include "tarn_browser/cdp/message.hpp"
#include "tarn_core/async/channel.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_proto/error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_browser::cdp {

// A message may be this long: well above a full-page screenshot.
inline constexpr std::size_t kMaxMessage = 256u * 1024 * 1024;

// The parts of a DevTools URL. Only "ws://" on a loopback IP address is
// taken: the socket carries full control of the browser.
struct Endpoint {
  std::string host;  // the address as written, without brackets
  std::uint16_t port = 0;
  std::string target;  // "/devtools/browser/..."
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
tarn_proto::Result<Endpoint> parse_endpoint(std::string_view url);

class CdpConnection {
 public:
  // Opens the WebSocket (no Origin header) and starts the reader. Errors are
  // the endpoint's or the WebSocket client's text.
  static tarn_core::async::Task<tarn_proto::Result<CdpConnection>> connect(std::string url);

  // Sends one command (to the page session when one is given, else to the
  // browser) and gives Chromium's "result", or the failure. On a closed
  // connection it fails at once without sending or using up an id.
  tarn_core::async::Task<CdpAnswer> call(std::string method, nlohmann::json params,
                                         std::optional<std::string> session = std::nullopt) const;

  // Where the events of one page session go; a sender given earlier for the
  // same session is dropped.
  void register_session(std::string session, tarn_core::async::Sender<CdpEvent> events) const;
  // Forgets a session's sender (which closes its channel); nothing is sent.
  void unregister_session(const std::string& session) const;
  // Where events without a session go.
  void set_browser_sink(tarn_core::async::Sender<CdpEvent> events) const;

  // The socket has ended; every call fails from now on.
  bool closed() const;

  struct Shared;

 private:
  explicit CdpConnection(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace tarn_browser::cdp

#pragma once
// One page target's DevTools session: the calls the engine makes into one
// page, and how that page went away.
//
//   cdp::PageSession page(conn, session_id);
//   auto r = co_await page.call("Runtime.evaluate", {{"expression", "1"}});
//   if (!r && page.ended()) ...   // the page crashed, closed or detached
//
// A session ends when Chromium reports its target crashed or destroyed, or
// the session detached, or the engine ends it (its tab was closed): every
// call waiting on it fails at once, and every later one fails without
// reaching Chromium, instead of waiting for a page that will never answer.
// Copies are handles of the same session.

#include "tarn_browser/cdp/connection.hpp"
#include "tarn_browser/cdp/message.hpp"
#include "tarn_core/async/runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace tarn_browser::cdp {

class PageSession {
 public:
  PageSession(CdpConnection conn, std::string id) : conn_(std::move(conn)), id_(std::move(id)) {}

  const std::string& id() const { return id_; }
  const CdpConnection& connection() const { return conn_; }

  // One command to the page (CdpConnection::call on this session).
  tarn_core::async::Task<CdpAnswer> call(std::string method, nlohmann::json params,
                                         std::optional<std::chrono::milliseconds> limit = CdpConnection::kCallLimit,
                                         std::size_t max_reply = kMaxMessage) const {
    return conn_.call(std::move(method), std::move(params), id_, limit, max_reply);
  }

  // Why the session ended, when it has.
  std::optional<PageEnd> ended() const { return conn_.session_end(id_); }
  // Ends the session as a closed page: its calls fail with "page closed".
  void end() const { conn_.end_session(id_, PageEnd::closed); }

 private:
  CdpConnection conn_;
  std::string id_;
};

}  // namespace tarn_browser::cdp

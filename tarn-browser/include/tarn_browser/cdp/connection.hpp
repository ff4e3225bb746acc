#pragma once
// The one DevTools connection to a running Chromium, over its DevTools pipe.
//
//   auto conn = co_await CdpConnection::connect(std::move(pipe));  // see pipe.hpp
//   auto r = co_await conn->call("Target.createTarget", {{"url", "about:blank"}});
//   conn->register_session(session_id, events_tx);   // that page's events
//   conn->set_browser_sink(browser_tx);              // events without a session
//
// A call waits for its reply or for the end of the connection, which fails
// every waiting call with "CDP connection closed", and by default for at
// most kCallLimit: a stopped Chromium or a page stuck in a script answers
// nothing, and a caller must not wait for it forever. Past the limit the
// call fails with "page did not answer within 20 s" ("chromium ..." for a
// browser-level command) and its reply, should it come, is dropped.
// The connection ends when Chromium closes its end (it exited) or when a
// write fails. A message that runs past kMaxMessage, or a reply past the
// bound its call gave, is skipped up to its end; when it was a reply, its
// call fails with "result too large (over 256 MiB)" (its own bound in
// MiB). A connection is never reopened. Handles are cheap copies of one connection; when the last
// handle goes, the pipe is closed, which Chromium takes as the sign to quit.
// A handle must outlive the calls made through it.
//
// Reading and writing run on one strand: a reader task takes every message
// and hands replies to their callers' one-shot slots and events to
// unbounded channels, so a slow consumer never holds up anyone's reply; a
// writer task sends the queued commands one message at a time.

#include "tarn_browser/cdp/message.hpp"
#include "tarn_browser/cdp/pipe.hpp"
#include "tarn_core/async/channel.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/async/sync.hpp"
#include "tarn_proto/error.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_browser::cdp {

// How a page session ended (see session.hpp).
enum class PageEnd { crashed, closed, detached };
// What the session's failed calls say: "page crashed", "page closed",
// "page detached".
std::string_view page_end_text(PageEnd end);

class CdpConnection {
 public:
  struct Shared;

  // Takes over the daemon's ends of a DevTools pipe and starts the reader.
  // Fails only for ends that are not open ("DevTools pipe is not open").
  static tarn_core::async::Task<tarn_proto::Result<CdpConnection>> connect(DevToolsPipe pipe);

  // The same bound as a call into a page shown in the desktop app.
  static constexpr std::chrono::seconds kCallLimit{20};

  // Sends one command (to the page session when one is given, else to the
  // browser) and gives Chromium's "result", or the failure. On a closed
  // connection it fails at once without sending or using up an id. Without
  // a limit it waits for the reply or the end of the connection. A reply
  // longer than `max_reply` bytes is not read (see above); a bound below
  // MessageSplitter::kAsked counts as that.
  tarn_core::async::Task<CdpAnswer> call(std::string method, nlohmann::json params,
                                         std::optional<std::string> session = std::nullopt,
                                         std::optional<std::chrono::milliseconds> limit = kCallLimit,
                                         std::size_t max_reply = kMaxMessage) const;

  // Sends one command now and keeps nothing of it: its reply is dropped when
  // it comes. For commands whose order matters and whose outcome does not: a
  // page Chromium holds until it is let run answers some of them only once
  // it runs, so they cannot be waited for one by one before it is let run.
  // Commands go to Chromium in the order they were sent or posted.
  void post(std::string method, nlohmann::json params, std::optional<std::string> session = std::nullopt) const;

  // Where the events of one page session go; a sender given earlier for the
  // same session is dropped.
  void register_session(std::string session, tarn_core::async::Sender<CdpEvent> events) const;
  // Forgets a session's sender (which closes its channel); nothing is sent.
  void unregister_session(const std::string& session) const;
  // Where events without a session go.
  void set_browser_sink(tarn_core::async::Sender<CdpEvent> events) const;

  // The pipe has ended; every call fails from now on.
  bool closed() const;

  // ---- Page sessions and their targets (cdp::PageSession is one of them)
  //
  // A page session ends when Chromium reports its target crashed ("page
  // crashed") or destroyed ("page closed"), or the session detached ("page
  // detached"), or when end_session is called: its waiting calls then fail
  // at once with that text as a transport error, and so does every later
  // call on it, instead of waiting for a page that will never answer.

  // Ties the session to its target; the session of a target already
  // reported crashed ends at once.
  void track_session(std::string session, std::string target) const;
  // Whether Chromium has reported the target crashed (of the latest few
  // hundred crashes).
  bool target_crashed(const std::string& target) const;
  void end_session(const std::string& session, PageEnd why) const;
  // Why the session ended, when it has.
  std::optional<PageEnd> session_end(const std::string& session) const;

  // Waits for Chromium to report one target destroyed. Made before the
  // command that should destroy it, so the report cannot slip past.
  class TargetWatch {
   public:
    TargetWatch(TargetWatch&&) noexcept = default;
    TargetWatch& operator=(TargetWatch&&) = delete;
    ~TargetWatch();
    // Whether the target has been destroyed, waiting up to `limit` for it.
    tarn_core::async::Task<bool> destroyed(std::chrono::milliseconds limit);
    // Whether it has been reported destroyed by now.
    bool destroyed_now() const;

   private:
    friend class CdpConnection;
    TargetWatch(std::shared_ptr<Shared> s, std::string target);
    std::shared_ptr<Shared> s_;
    std::string target_;
    std::optional<tarn_core::async::WatchReceiver<bool>> destroyed_;
    const void* sender_ = nullptr;  // ours among the watches of the target
  };
  TargetWatch watch_target(std::string target) const;

 private:
  explicit CdpConnection(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace tarn_browser::cdp

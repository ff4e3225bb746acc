#pragma once
// The browser-engine interface the daemon holds (absent when no engine
// runs). Engines implement BrowserBackend; the daemon never knows which one.

#include "tarn_core/async/channel.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/async/sync.hpp"
#include "tarn_proto/browser.hpp"
#include "tarn_proto/error.hpp"
#include "tarn_proto/rpc.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarn_core::browser {

using tarn_proto::BrowserEvent;
using tarn_proto::BrowserInputEvent;

class BrowserBackend {
 public:
  virtual ~BrowserBackend() = default;

  // The engine now holds a page for the surface, at the url when given.
  virtual async::Task<tarn_proto::Result<void>> create_surface(std::string surface,
                                                               std::optional<std::string> url) = 0;
  // create_surface for a page a request opens. When the page is made but
  // its navigation to `url` was refused or failed, the page stays and the
  // result holds what the caller is told. Engines that cannot tell report
  // no such failure.
  virtual async::Task<tarn_proto::Result<std::optional<tarn_proto::RpcError>>> open_surface(
      std::string surface, std::optional<std::string> url) {
    auto made = co_await create_surface(std::move(surface), std::move(url));
    if (!made) co_return std::unexpected(std::move(made.error()));
    co_return std::optional<tarn_proto::RpcError>();
  }
  virtual async::Task<tarn_proto::Result<void>> close_surface(std::string surface) = 0;
  // One "browser.*" request on the surface.
  virtual async::Task<std::expected<nlohmann::json, tarn_proto::RpcError>> handle_rpc(
      std::string surface, std::string method, nlohmann::json params) = 0;
  virtual async::Task<tarn_proto::Result<void>> start_screencast(std::string surface, std::uint32_t width,
                                                                 std::uint32_t height, float scale) = 0;
  virtual async::Task<tarn_proto::Result<void>> stop_screencast(std::string surface) = 0;
  // Paces the screencast: the client has shown the image with this seq.
  virtual async::Task<tarn_proto::Result<void>> ack_frame(std::string surface, std::uint32_t seq) = 0;
  virtual async::Task<tarn_proto::Result<void>> input(std::string surface, BrowserInputEvent event) = 0;
  // Called once by the daemon at start-up.
  virtual async::Task<tarn_proto::Result<async::Receiver<BrowserEvent>>> subscribe_events() = 0;
};

// The engine as the daemon holds it. A daemon serves terminals before its
// browser engine is up (Chromium takes far longer to start than tmux): the
// server start settles the slot once the launch ends, with the engine or
// without one, and what needs the engine waits for that.
//
// A daemon that runs without an engine by choice lets its browser surfaces
// go, since nothing here can ever show them. One whose engine was wanted but
// could not be had (its launch failed for good, or was stopped because the
// daemon is stopping) keeps them: they are the user's pages, and the next
// start with a working engine opens them again.
class EngineSlot {
 public:
  // Settled from the start: with `engine`, or with none by choice when it
  // is null.
  static std::shared_ptr<EngineSlot> settled(std::shared_ptr<BrowserBackend> engine);
  // A launch under way.
  static std::shared_ptr<EngineSlot> starting();

  // Ends the wait of everything waiting, once; a later call changes nothing.
  // A null engine: none, by choice.
  void settle(std::shared_ptr<BrowserBackend> engine);
  // Settles without an engine although one was wanted: its launch failed or
  // was stopped. Browser surfaces are kept. `why` is told to the requests
  // that needed the engine (empty: nothing to tell).
  void settle_unavailable(std::string why = {});
  // Where a launch still going stands, such as "try 2 of 6", for the
  // requests that wait for it. Ignored once settled.
  void note_start(std::string note);
  // The engine (null: none), or nullopt when it is still starting after
  // `limit`.
  async::Task<std::optional<std::shared_ptr<BrowserBackend>>> get(async::Clock::duration limit);
  // The engine once settled (null: none); no bound.
  async::Task<std::shared_ptr<BrowserBackend>> wait();
  // The engine once settled, null before; never waits.
  std::shared_ptr<BrowserBackend> now() const;
  bool is_settled() const;
  // Starting, or settled with an engine.
  bool may_have_engine() const;
  // Whether the daemon keeps its browser surfaces: unless it settled
  // without an engine by choice.
  bool keeps_browser_surfaces() const;
  // While the launch goes on, its last note (maybe empty); nullopt once
  // settled.
  std::optional<std::string> start_note() const;
  // Why there is no engine although one was wanted; empty when there is
  // one, none was wanted, or nothing was said.
  std::string why_unavailable() const;

 private:
  struct State {
    bool settled = false;
    std::shared_ptr<BrowserBackend> engine;
    bool wanted = true;  // false: settled without an engine by choice
    std::string note;    // while starting, where it stands; once settled, why there is none
  };
  EngineSlot() : state_(State{}) {}
  void settle_as(State st);
  // Held to look at `settling_` and send: no note follows the settle.
  std::mutex sending_;
  bool settling_ = false;  // set by the one settle that counts
  async::WatchSender<State> state_;
};

}  // namespace tarn_core::browser

// Unsupported: "browser backend not available for {method}", the answer
// when no browser host can serve a request. With `why` (the engine that was
// wanted could not be had): "browser backend not available for {method}:
// {why}; terminals still work". Without a method, "browser backend not
// available", followed the same way.
namespace tarn_core::browser {
tarn_proto::RpcError unsupported(std::string_view method, std::string_view why = {});
// Unsupported: "the browser engine is still starting; try again", with the
// launch's note, when it has one, in parentheses before "; try again".
tarn_proto::RpcError still_starting(std::string_view note);
}  // namespace tarn_core::browser

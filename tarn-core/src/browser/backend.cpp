/*
 * Holds the outcome of starting a browser engine as one State that goes from unsettled to settled
 * once, and lets callers read it at once or wait for it. The final State and the notes before it
 * go out through state_ under the sending_ mutex, so a late note cannot replace an outcome.
 * Readers subscribe and look at the State they get, looping on changed() when they wait. The error
 * builders at the end word the cases of no engine and of one still on its way.
 */
#include "tarn_core/browser/backend.hpp"

#include <utility>

namespace tarn_core::browser {

std::shared_ptr<EngineSlot> EngineSlot::settled(std::shared_ptr<BrowserBackend> engine) {
  auto slot = starting();
  slot->settle(std::move(engine));
  return slot;
}

std::shared_ptr<EngineSlot> EngineSlot::starting() { return std::shared_ptr<EngineSlot>(new EngineSlot()); }

// A null engine settles the slot as not wanted. settle_unavailable has no engine either but keeps
// `wanted` true, so why_unavailable gives a reason only there.
void EngineSlot::settle(std::shared_ptr<BrowserBackend> engine) {
  const bool wanted = engine != nullptr;
  settle_as(State{true, std::move(engine), wanted});
}

void EngineSlot::settle_unavailable(std::string why) { settle_as(State{true, nullptr, true, std::move(why)}); }

void EngineSlot::note_start(std::string note) {
  std::lock_guard lock(sending_);
  if (!settling_) state_.send(State{false, nullptr, true, std::move(note)});
}

void EngineSlot::settle_as(State st) {
  std::lock_guard lock(sending_);
  // The first outcome wins: exchange returns the old flag, so a second settle of either kind sends
  // nothing.
  if (std::exchange(settling_, true)) return;
  state_.send(std::move(st));
}

// (g++ 12 miscompiles a co_return under a condition that holds a co_await:
// the outcome of each wait goes into a variable first.)
async::Task<std::optional<std::shared_ptr<BrowserBackend>>> EngineSlot::get(async::Clock::duration limit) {
  // Subscribed before the look, so a settle in between still wakes the wait.
  auto seen = state_.subscribe();
  // One deadline for the whole wait, because a note wakes the loop too: with a limit of 10 s and a
  // note after 4 s, the next wait gets about 6 s.
  const auto deadline = async::Clock::now() + limit;
  State st = seen.get();
  bool open = true;
  while (!st.settled && open) {
    const auto left = deadline - async::Clock::now();
    if (left <= async::Clock::duration::zero()) break;
    auto changed = co_await async::timeout(left, seen.changed());
    open = changed && *changed;
    st = seen.get();
  }
  // nullopt means no outcome came in time; a slot settled without an engine gives an optional that
  // holds a null pointer.
  if (!st.settled) co_return std::nullopt;
  co_return std::move(st.engine);
}

async::Task<std::shared_ptr<BrowserBackend>> EngineSlot::wait() {
  auto seen = state_.subscribe();
  State st = seen.get();
  bool open = true;
  while (!st.settled && open) {
    open = co_await seen.changed();
    st = seen.get();
  }
  co_return std::move(st.engine);
}

bool EngineSlot::is_settled() const { return state_.subscribe().get().settled; }

// Null both while the start is running and once it ended without an engine; is_settled tells the
// two apart.
std::shared_ptr<BrowserBackend> EngineSlot::now() const { return state_.subscribe().get().engine; }

bool EngineSlot::may_have_engine() const {
  auto st = state_.subscribe().get();
  return !st.settled || st.engine != nullptr;
}

bool EngineSlot::keeps_browser_surfaces() const {
  auto st = state_.subscribe().get();
  return !st.settled || st.wanted;
}

std::optional<std::string> EngineSlot::start_note() const {
  auto st = state_.subscribe().get();
  if (st.settled) return std::nullopt;
  return std::move(st.note);
}

std::string EngineSlot::why_unavailable() const {
  auto st = state_.subscribe().get();
  if (!st.settled || st.engine || !st.wanted) return {};
  return std::move(st.note);
}

tarn_proto::RpcError unsupported(std::string_view method, std::string_view why) {
  std::string message = "browser backend not available";
  if (!method.empty()) message += " for " + std::string(method);
  if (!why.empty()) message += ": " + std::string(why) + "; terminals still work";
  return {tarn_proto::RpcErrorCode::Unsupported, std::move(message)};
}

tarn_proto::RpcError still_starting(std::string_view note) {
  std::string message = "the browser engine is still starting";
  if (!note.empty()) message += " (" + std::string(note) + ")";
  return {tarn_proto::RpcErrorCode::Unsupported, message + "; try again"};
}

}  // namespace tarn_core::browser

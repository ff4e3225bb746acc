#include "tarn_browser/cdp/connection.hpp"
#include "tarn_core/async/locked.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarn_browser::cdp {

namespace asio = boost::asio;
namespace async = tarn_core::async;
using tarn_proto::fail;
using tarn_proto::Result;

namespace {

using tarn_core::async::as_tuple;
// Sends on it pass MSG_NOSIGNAL: a write to a Chromium that has gone fails
// with EPIPE instead of ending the daemon by SIGPIPE.
using Stream = asio::local::stream_protocol::socket;
constexpr std::size_t kReadChunk = 64 * 1024;

std::string too_large(std::size_t limit) { return "result too large (over " + std::to_string(limit >> 20) + " MiB)"; }

struct Ends {
  Stream out;  // commands to Chromium
  Stream in;   // Chromium's replies and events
};

struct Outgoing {
  std::uint64_t id = 0;
  std::string text;
};

struct Pending {
  async::OneshotSender<CdpAnswer> slot;
  std::optional<std::string> session;
  std::size_t max_reply = kMaxMessage;
};

// Page sessions that have ended, with why; the newest kEndedKept, so a
// request that still holds an old session id fails at once instead of
// waiting for a page that is gone.
constexpr std::size_t kEndedKept = 4096;

// `closed`, `pending` and `ended` change together under one lock: a call
// either registers before the reader's final drain (or before its
// session's end) and is failed by it, or sees the connection closed (or
// the session ended). No call can wait on a connection or a page that has
// ended.
struct Calls {
  bool closed = false;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, Pending> pending;
  std::unordered_map<std::string, PageEnd> ended;  // session -> why
  std::deque<std::string> ended_order;                  // oldest first

  // Marks the session ended and takes its waiting calls out.
  std::vector<async::OneshotSender<CdpAnswer>> end(const std::string& session, PageEnd why) {
    std::vector<async::OneshotSender<CdpAnswer>> waiting;
    if (!ended.emplace(session, why).second) return waiting;
    ended_order.push_back(session);
    while (ended_order.size() > kEndedKept) {
      ended.erase(ended_order.front());
      ended_order.pop_front();
    }
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second.session == session) {
        waiting.push_back(std::move(it->second.slot));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    return waiting;
  }
};

// Which page session belongs to which target, and the targets whose
// destruction someone waits for.
struct Targets {
  std::unordered_map<std::string, std::string> session_target;  // session -> target
  std::unordered_multimap<std::string, std::shared_ptr<async::WatchSender<bool>>> watched;  // target -> destroyed
  // Targets reported crashed, the latest few: a crash may be reported
  // before its page's session is tied to it (the page crashed as it was
  // made), and that session must end all the same.
  std::deque<std::string> crashed;
};

// Enough for every page that crashes at once when Chromium loses its renderers.
constexpr std::size_t kCrashedKept = 256;

struct Sinks {
  bool closed = false;  // a sender given later is dropped at once
  std::unordered_map<std::string, async::Sender<CdpEvent>> sessions;
  std::optional<async::Sender<CdpEvent>> browser;
};

// What the handles and the connection task share. No two of the locks are
// held at once.
struct State {
  async::Locked<Calls> calls;
  async::Locked<Sinks> sinks;
  async::Locked<Targets> targets;

  void answer(std::uint64_t id, CdpAnswer answer) {
    std::optional<async::OneshotSender<CdpAnswer>> slot;
    {
      auto c = calls.lock();
      auto it = c->pending.find(id);
      if (it == c->pending.end()) return;
      slot.emplace(std::move(it->second.slot));
      c->pending.erase(it);
    }
    // A caller that stopped waiting has dropped its receiver: the answer is
    // dropped with the slot.
    slot->send(std::move(answer));
  }

  // The most a reply to the call may take.
  std::size_t reply_limit(std::uint64_t id) {
    auto c = calls.lock();
    auto it = c->pending.find(id);
    return it == c->pending.end() ? kMaxMessage : it->second.max_reply;
  }

  void deliver(CdpEvent ev) {
    auto s = sinks.lock();
    if (ev.session_id) {
      if (auto it = s->sessions.find(*ev.session_id); it != s->sessions.end()) it->second.try_send(std::move(ev));
    } else if (s->browser) {
      s->browser->try_send(std::move(ev));
    }
  }

  void end_session(const std::string& session, PageEnd why) {
    {
      auto t = targets.lock();
      t->session_target.erase(session);
    }
    auto waiting = calls.lock()->end(session, why);
    for (auto& slot : waiting) slot.send(std::unexpected(CdpError::transport(std::string(page_end_text(why)))));
  }

  // Chromium's word on a target's life: a crashed or destroyed target
  // takes its sessions with it, and a destroyed one ends the waits for it.
  void target_event(const CdpEvent& ev) {
    const bool crashed = ev.method == "Target.targetCrashed";
    const bool destroyed = ev.method == "Target.targetDestroyed";
    const bool detached = ev.method == "Target.detachedFromTarget";
    if (!crashed && !destroyed && !detached) return;
    auto text = [&](const char* key) -> std::string {
      if (!ev.params.is_object()) return {};
      auto it = ev.params.find(key);
      return it != ev.params.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::vector<std::string> sessions;
    std::vector<std::shared_ptr<async::WatchSender<bool>>> waiters;
    if (detached) {
      if (auto session = text("sessionId"); !session.empty()) sessions.push_back(std::move(session));
    } else if (auto target = text("targetId"); !target.empty()) {
      auto t = targets.lock();
      if (crashed) {
        t->crashed.push_back(target);
        if (t->crashed.size() > kCrashedKept) t->crashed.pop_front();
      }
      for (const auto& [session, owner] : t->session_target)
        if (owner == target) sessions.push_back(session);
      if (destroyed) {
        auto [from, to] = t->watched.equal_range(target);
        for (auto it = from; it != to; ++it) waiters.push_back(it->second);
      }
    }
    const PageEnd why = crashed ? PageEnd::crashed : destroyed ? PageEnd::closed : PageEnd::detached;
    for (const auto& session : sessions) end_session(session, why);
    for (auto& w : waiters) w->send(true);
  }

  void end() {
    std::unordered_map<std::uint64_t, Pending> waiting;
    {
      auto c = calls.lock();
      c->closed = true;
      waiting.swap(c->pending);
    }
    for (auto& [id, p] : waiting) p.slot.send(std::unexpected(CdpError::closed()));
    std::unordered_map<std::string, async::Sender<CdpEvent>> dropped;
    std::optional<async::Sender<CdpEvent>> sink;
    {
      auto s = sinks.lock();
      s->closed = true;
      dropped.swap(s->sessions);
      sink.swap(s->browser);
    }
    // Dropping the senders outside the lock ends each consumer's channel.
  }
};

// glibc keeps what its per-thread arenas free for reuse: a burst of big
// messages (each its bytes, its parsed value and what was made of it) would
// leave the daemon tens of MiB larger for good. A moment after the last big
// message, what is free goes back to the system. Runs on the reader's
// strand only.
class FreedMemory : public std::enable_shared_from_this<FreedMemory> {
 public:
  static constexpr std::size_t kBig = 1024 * 1024;
  // Long enough for the surface to have made its entry of the message.
  static constexpr std::chrono::milliseconds kDelay{500};

  void after_big_message(const async::Executor& ex) {
    due_ = async::Clock::now() + kDelay;
    if (armed_) return;
    armed_ = true;
    async::spawn(ex, give_back(shared_from_this()), "give back freed memory");
  }

 private:
  static async::Task<void> give_back(std::shared_ptr<FreedMemory> self) {
    for (auto now = async::Clock::now(); now < self->due_; now = async::Clock::now())
      co_await async::sleep(self->due_ - now);
    self->armed_ = false;
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
  }

  async::Clock::time_point due_{};
  bool armed_ = false;
};

void take(State& state, std::string_view text) {
  Incoming in = read_message(text);
  if (auto* reply = std::get_if<Reply>(&in))
    state.answer(reply->id, std::move(reply->answer));
  else if (auto* ev = std::get_if<CdpEvent>(&in)) {
    if (!ev->session_id) state.target_event(*ev);
    state.deliver(std::move(*ev));
  }
}

async::Task<void> read_loop(Stream& in, State& state) {
  std::vector<char> chunk(kReadChunk);
  MessageSplitter split;
  auto freed = std::make_shared<FreedMemory>();
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(chunk), as_tuple);
    // Chromium's end closed (it exited), or the pipe broke: the end of the
    // connection. What was read before is still handed on.
    if (ec) co_return;
    // A message past the limit fails the one call it answers; the next
    // message begins after its NUL, so the connection goes on.
    split.feed(
        std::string_view(chunk.data(), n),
        [&](std::string_view text) {
          take(state, text);
          if (text.size() >= FreedMemory::kBig) freed->after_big_message(in.get_executor());
        },
        [&](std::string_view head) {
          if (auto id = find_reply_id(head))
            state.answer(*id, std::unexpected(CdpError::transport(too_large(state.reply_limit(*id)))));
          freed->after_big_message(in.get_executor());
        },
        [&](std::string_view head) {
          const auto id = find_reply_id(head);
          return id ? std::max(state.reply_limit(*id), MessageSplitter::kAsked) : event_limit(head);
        });
  }
}

async::Task<void> write_loop(Stream& out, State& state, async::Receiver<Outgoing>& queue) {
  for (;;) {
    auto next = co_await queue.recv();
    if (!next) break;  // the last handle is gone
    auto [ec, n] = co_await asio::async_write(out, asio::buffer(next->text), as_tuple);
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      // A stream that failed mid-message is out of step for good; the pipe
      // is broken, so the connection ends like a closed one.
      state.answer(next->id, std::unexpected(CdpError::transport(ec.message())));
      break;
    }
  }
}

async::Task<void> run(Ends ends, std::shared_ptr<State> state, async::Receiver<Outgoing> queue) {
  try {
    co_await async::first_of(read_loop(ends.in, *state), write_loop(ends.out, *state, queue));
  } catch (const std::exception&) {
    // A cancelled wait ends the connection like the end of the pipe does.
  }
  state->end();
  // Closing our ends tells Chromium the connection is over.
  boost::system::error_code ignored;
  ends.out.close(ignored);
  ends.in.close(ignored);
  // Commands still queued are dropped with the queue; their callers were
  // failed by end() already.
  queue.close();
}

}  // namespace

std::string_view page_end_text(PageEnd end) {
  switch (end) {
    case PageEnd::crashed: return "page crashed";
    case PageEnd::closed: return "page closed";
    case PageEnd::detached: return "page detached";
  }
  return "page closed";
}

struct CdpConnection::Shared {
  std::shared_ptr<State> state;
  async::Sender<Outgoing> queue;
};

async::Task<Result<CdpConnection>> CdpConnection::connect(DevToolsPipe pipe) {
  if (!pipe.to_browser.valid() || !pipe.from_browser.valid()) co_return fail("DevTools pipe is not open");
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Ends ends{Stream(strand), Stream(strand)};
  boost::system::error_code ec;
  ends.out.assign(asio::local::stream_protocol(), pipe.to_browser.get(), ec);
  if (ec) co_return fail(ec.message());
  pipe.to_browser.release();
  ends.in.assign(asio::local::stream_protocol(), pipe.from_browser.get(), ec);
  if (ec) co_return fail(ec.message());
  pipe.from_browser.release();

  auto state = std::make_shared<State>();
  auto [tx, rx] = async::unbounded_channel<Outgoing>();
  async::spawn(strand, run(std::move(ends), state, std::move(rx)), "cdp connection");
  co_return CdpConnection(std::make_shared<Shared>(Shared{std::move(state), std::move(tx)}));
}

async::Task<CdpAnswer> CdpConnection::call(std::string method, nlohmann::json params,
                                          std::optional<std::string> session,
                                          std::optional<std::chrono::milliseconds> limit,
                                          std::size_t max_reply) const {
  auto [slot, reply] = async::oneshot<CdpAnswer>();
  std::uint64_t id = 0;
  {
    auto c = s_->state->calls.lock();
    if (c->closed) co_return std::unexpected(CdpError::closed());
    if (session)
      if (auto it = c->ended.find(*session); it != c->ended.end())
        co_return std::unexpected(CdpError::transport(std::string(page_end_text(it->second))));
    id = c->next_id++;
    c->pending.emplace(id, Pending{std::move(slot), session, std::max(max_reply, MessageSplitter::kAsked)});
  }
  // The slot is in place before the command can reach Chromium, so the
  // reply always finds it. A refused send means the connection ended after
  // the registration, and its end answered the slot already.
  const bool to_page = session.has_value();
  Outgoing out{id, command_text(id, method, params, session)};
  out.text.push_back('\0');
  (void)s_->queue.try_send(std::move(out));
  if (!limit) {
    auto answer = co_await reply.recv();
    if (!answer) co_return std::unexpected(CdpError::closed());
    co_return std::move(*answer);
  }
  auto answer = co_await async::timeout(*limit, reply.recv());
  if (!answer) {
    // Given up: the slot goes, so a reply that comes later finds nothing
    // and the map does not grow with every call a stuck page never answers.
    s_->state->calls.lock()->pending.erase(id);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*limit).count();
    co_return std::unexpected(
        CdpError::transport(fmt::format("{} did not answer within {} s", to_page ? "page" : "chromium", seconds)));
  }
  if (!*answer) co_return std::unexpected(CdpError::closed());
  co_return std::move(**answer);
}

void CdpConnection::post(std::string method, nlohmann::json params, std::optional<std::string> session) const {
  std::uint64_t id = 0;
  {
    auto c = s_->state->calls.lock();
    if (c->closed) return;
    if (session && c->ended.contains(*session)) return;
    // An id of its own, with no slot: its reply finds none and is dropped.
    id = c->next_id++;
  }
  Outgoing out{id, command_text(id, method, params, session)};
  out.text.push_back('\0');
  (void)s_->queue.try_send(std::move(out));
}

void CdpConnection::register_session(std::string session, async::Sender<CdpEvent> events) const {
  // Senders are released after the lock: the last one wakes its consumer.
  std::optional<async::Sender<CdpEvent>> old;
  auto s = s_->state->sinks.lock();
  if (s->closed) return;
  if (auto it = s->sessions.find(session); it != s->sessions.end()) {
    old.emplace(std::move(it->second));
    it->second = std::move(events);
  } else {
    s->sessions.emplace(std::move(session), std::move(events));
  }
}

void CdpConnection::unregister_session(const std::string& session) const {
  std::optional<async::Sender<CdpEvent>> old;
  auto s = s_->state->sinks.lock();
  if (auto it = s->sessions.find(session); it != s->sessions.end()) {
    old.emplace(std::move(it->second));
    s->sessions.erase(it);
  }
}

void CdpConnection::set_browser_sink(async::Sender<CdpEvent> events) const {
  std::optional<async::Sender<CdpEvent>> old;
  auto s = s_->state->sinks.lock();
  if (s->closed) return;
  old.swap(s->browser);
  s->browser.emplace(std::move(events));
}

bool CdpConnection::closed() const {
  return s_->state->calls.lock()->closed;
}

void CdpConnection::track_session(std::string session, std::string target) const {
  {
    auto t = s_->state->targets.lock();
    if (std::ranges::find(t->crashed, target) == t->crashed.end()) {
      t->session_target.insert_or_assign(std::move(session), std::move(target));
      return;
    }
  }
  // Its crash came first: nothing will end the session later.
  s_->state->end_session(session, PageEnd::crashed);
}

bool CdpConnection::target_crashed(const std::string& target) const {
  auto t = s_->state->targets.lock();
  return std::ranges::find(t->crashed, target) != t->crashed.end();
}

void CdpConnection::end_session(const std::string& session, PageEnd why) const {
  s_->state->end_session(session, why);
}

std::optional<PageEnd> CdpConnection::session_end(const std::string& session) const {
  auto c = s_->state->calls.lock();
  if (auto it = c->ended.find(session); it != c->ended.end()) return it->second;
  return std::nullopt;
}

CdpConnection::TargetWatch::TargetWatch(std::shared_ptr<Shared> s, std::string target)
    : s_(std::move(s)), target_(std::move(target)) {
  auto sender = std::make_shared<async::WatchSender<bool>>(false);
  destroyed_.emplace(sender->subscribe());
  sender_ = sender.get();
  s_->state->targets.lock()->watched.emplace(target_, std::move(sender));
}

CdpConnection::TargetWatch::~TargetWatch() {
  if (!s_) return;
  std::shared_ptr<async::WatchSender<bool>> dropped;  // released after the lock
  auto t = s_->state->targets.lock();
  auto [from, to] = t->watched.equal_range(target_);
  for (auto it = from; it != to; ++it)
    if (it->second.get() == sender_) {
      dropped = std::move(it->second);
      t->watched.erase(it);
      break;
    }
}

async::Task<bool> CdpConnection::TargetWatch::destroyed(std::chrono::milliseconds limit) {
  auto& rx = *destroyed_;
  auto until = [&rx]() -> async::Task<void> {
    bool open = true;
    while (open && !rx.get()) open = co_await rx.changed();
  };
  auto waited = until();
  (void)co_await async::timeout(limit, std::move(waited));
  co_return rx.get();
}

bool CdpConnection::TargetWatch::destroyed_now() const { return destroyed_->get(); }

CdpConnection::TargetWatch CdpConnection::watch_target(std::string target) const {
  return TargetWatch(s_, std::move(target));
}

}  // namespace tarn_browser::cdp

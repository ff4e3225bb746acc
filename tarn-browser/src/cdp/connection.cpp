#include "tarn_browser/cdp/connection.hpp"
#include "tarn_core/async/locked.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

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

std::string too_large() { return "result too large (over " + std::to_string(kMaxMessage >> 20) + " MiB)"; }

struct Ends {
  Stream out;  // commands to Chromium
  Stream in;   // Chromium's replies and events
};

struct Outgoing {
  std::uint64_t id = 0;
  std::string text;
};

// `closed` and `pending` change together under one lock: a call either
// registers before the reader's final drain (and is failed by it) or sees
// the connection closed. No call can wait on a connection that has ended.
struct Calls {
  bool closed = false;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, async::OneshotSender<CdpAnswer>> pending;
};

struct Sinks {
  bool closed = false;  // a sender given later is dropped at once
  std::unordered_map<std::string, async::Sender<CdpEvent>> sessions;
  std::optional<async::Sender<CdpEvent>> browser;
};

// What the handles and the connection task share. Neither lock is taken
// while the other is held.
struct State {
  async::Locked<Calls> calls;
  async::Locked<Sinks> sinks;

  void answer(std::uint64_t id, CdpAnswer answer) {
    std::optional<async::OneshotSender<CdpAnswer>> slot;
    {
      auto c = calls.lock();
      auto it = c->pending.find(id);
      if (it == c->pending.end()) return;
      slot.emplace(std::move(it->second));
      c->pending.erase(it);
    }
    // A caller that stopped waiting has dropped its receiver: the answer is
    // dropped with the slot.
    slot->send(std::move(answer));
  }

  void deliver(CdpEvent ev) {
    auto s = sinks.lock();
    if (ev.session_id) {
      if (auto it = s->sessions.find(*ev.session_id); it != s->sessions.end()) it->second.try_send(std::move(ev));
    } else if (s->browser) {
      s->browser->try_send(std::move(ev));
    }
  }

  void end() {
    std::unordered_map<std::uint64_t, async::OneshotSender<CdpAnswer>> waiting;
    {
      auto c = calls.lock();
      c->closed = true;
      waiting.swap(c->pending);
    }
    for (auto& [id, slot] : waiting) slot.send(std::unexpected(CdpError::closed()));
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

void take(State& state, std::string_view text) {
  Incoming in = read_message(text);
  if (auto* reply = std::get_if<Reply>(&in))
    state.answer(reply->id, std::move(reply->answer));
  else if (auto* ev = std::get_if<CdpEvent>(&in))
    state.deliver(std::move(*ev));
}

async::Task<void> read_loop(Stream& in, State& state) {
  std::vector<char> chunk(kReadChunk);
  MessageSplitter split;
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(chunk), as_tuple);
    // Chromium's end closed (it exited), or the pipe broke: the end of the
    // connection. What was read before is still handed on.
    if (ec) co_return;
    // A message past the limit fails the one call it answers; the next
    // message begins after its NUL, so the connection goes on.
    split.feed(
        std::string_view(chunk.data(), n), [&](std::string_view text) { take(state, text); },
        [&](std::string_view head) {
          if (auto id = find_reply_id(head)) state.answer(*id, std::unexpected(CdpError::transport(too_large())));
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
                                          std::optional<std::chrono::milliseconds> limit) const {
  auto [slot, reply] = async::oneshot<CdpAnswer>();
  std::uint64_t id = 0;
  {
    auto c = s_->state->calls.lock();
    if (c->closed) co_return std::unexpected(CdpError::closed());
    id = c->next_id++;
    c->pending.emplace(id, std::move(slot));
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

}  // namespace tarn_browser::cdp

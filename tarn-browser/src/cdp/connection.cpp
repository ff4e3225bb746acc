#include "tarn_browser/cdp/connection.hpp"

#include "tarn_proto/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarn_browser::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace async = tarn_core::async;
using tcp = asio::ip::tcp;
using tarn_proto::fail;
using tarn_proto::Result;

namespace {

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
using Socket = websocket::stream<beast::tcp_stream>;

struct Outgoing {
  std::uint64_t id = 0;
  std::string text;
};

// What the handles and the connection task share.
struct State {
  // `closed` and `pending` change together under one lock: a call either
  // registers before the reader's final drain (and is failed by it) or sees
  // the connection closed. No call can wait on a connection that has ended.
  std::mutex pending_mutex;
  bool closed = false;                                                      // guarded by pending_mutex
  std::uint64_t next_id = 1;                                                // guarded by pending_mutex
  std::unordered_map<std::uint64_t, async::OneshotSender<CdpAnswer>> pending;  // guarded by pending_mutex

  std::mutex sinks_mutex;
  bool sinks_closed = false;  // guarded by sinks_mutex: a sender given later is dropped at once
  std::unordered_map<std::string, async::Sender<CdpEvent>> sessions;  // guarded by sinks_mutex
  std::optional<async::Sender<CdpEvent>> browser_sink;                // guarded by sinks_mutex

  void answer(std::uint64_t id, CdpAnswer answer) {
    std::optional<async::OneshotSender<CdpAnswer>> slot;
    {
      std::lock_guard lock(pending_mutex);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      slot.emplace(std::move(it->second));
      pending.erase(it);
    }
    // A caller that stopped waiting has dropped its receiver: the answer is
    // dropped with the slot.
    slot->send(std::move(answer));
  }

  void deliver(CdpEvent ev) {
    std::lock_guard lock(sinks_mutex);
    if (ev.session_id) {
      if (auto it = sessions.find(*ev.session_id); it != sessions.end()) it->second.try_send(std::move(ev));
    } else if (browser_sink) {
      browser_sink->try_send(std::move(ev));
    }
  }

  void end() {
    std::unordered_map<std::uint64_t, async::OneshotSender<CdpAnswer>> waiting;
    {
      std::lock_guard lock(pending_mutex);
      closed = true;
      waiting.swap(pending);
    }
    for (auto& [id, slot] : waiting) slot.send(std::unexpected(CdpError::closed()));
    std::unordered_map<std::string, async::Sender<CdpEvent>> dropped;
    std::optional<async::Sender<CdpEvent>> sink;
    {
      std::lock_guard lock(sinks_mutex);
      sinks_closed = true;
      dropped.swap(sessions);
      sink.swap(browser_sink);
    }
    // Dropping the senders outside the lock ends each consumer's channel.
  }
};

async::Task<void> read_loop(Socket& ws, State& state) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, as_tuple);
    if (ec) co_return;  // end of stream, a read error, or Chromium's close
    const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (ws.got_text() || tarn_proto::utf8::is_valid(text)) {
      Incoming in = read_message(text);
      if (auto* reply = std::get_if<Reply>(&in))
        state.answer(reply->id, std::move(reply->answer));
      else if (auto* ev = std::get_if<CdpEvent>(&in))
        state.deliver(std::move(*ev));
    }
    buffer.consume(buffer.size());
    // One screenshot must not pin its size in memory for the connection's life.
    if (buffer.capacity() > 1024 * 1024) buffer.shrink_to_fit();
  }
}

async::Task<void> write_loop(Socket& ws, State& state, async::Receiver<Outgoing>& queue) {
  for (;;) {
    auto next = co_await queue.recv();
    if (!next) break;  // the last handle is gone
    auto [ec, n] = co_await ws.async_write(asio::buffer(next->text), as_tuple);
    if (ec == asio::error::operation_aborted) break;
    if (ec) state.answer(next->id, std::unexpected(CdpError::transport(ec.message())));
  }
  // Ends the reader's wait, whether or not its read honours cancellation.
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

async::Task<void> run(Socket ws, std::shared_ptr<State> state, async::Receiver<Outgoing> queue) {
  try {
    co_await async::first_of(read_loop(ws, *state), write_loop(ws, *state, queue));
  } catch (const std::exception&) {
    // A cancelled wait ends the connection like the end of the socket does.
  }
  state->end();
  // Commands still queued are dropped with the queue; their callers were
  // failed by end() already.
  queue.close();
}

}  // namespace

struct CdpConnection::Shared {
  std::shared_ptr<State> state;
  async::Sender<Outgoing> queue;
};

Result<Endpoint> parse_endpoint(std::string_view url) {
  auto bad = [&](std::string_view why) { return fail(fmt::format("bad DevTools endpoint {}: {}", url, why)); };
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) return bad("not a ws:// URL");
  std::string_view rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  Endpoint ep;
  ep.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || authority.substr(close + 1, 1) != ":") return bad("no port");
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return bad("no port");
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535)
    return bad("bad port");
  boost::system::error_code aec;
  const auto address = asio::ip::make_address(std::string(host), aec);
  if (aec || !address.is_loopback()) return bad("not a loopback address");
  ep.host = std::string(host);
  ep.port = static_cast<std::uint16_t>(p);
  return ep;
}

async::Task<Result<CdpConnection>> CdpConnection::connect(std::string url) {
  auto ep = parse_endpoint(url);
  if (!ep) co_return fail(std::move(ep.error()));
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Socket ws(strand);
  const tcp::endpoint peer(asio::ip::make_address(ep->host), ep->port);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(peer, as_tuple);
  if (cec) co_return fail(cec.message());
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.read_message_max(kMaxMessage);
  ws.auto_fragment(false);
  const std::string host_header =
      peer.address().is_v6() ? fmt::format("[{}]:{}", ep->host, ep->port) : fmt::format("{}:{}", ep->host, ep->port);
  auto [hec] = co_await ws.async_handshake(host_header, ep->target, as_tuple);
  if (hec) co_return fail(hec.message());
  ws.text(true);

  auto state = std::make_shared<State>();
  auto [tx, rx] = async::unbounded_channel<Outgoing>();
  async::spawn(strand, run(std::move(ws), state, std::move(rx)), "cdp connection");
  co_return CdpConnection(std::make_shared<Shared>(Shared{std::move(state), std::move(tx)}));
}

async::Task<CdpAnswer> CdpConnection::call(std::string method, nlohmann::json params,
                                          std::optional<std::string> session) const {
  auto [slot, reply] = async::oneshot<CdpAnswer>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(s_->state->pending_mutex);
    if (s_->state->closed) co_return std::unexpected(CdpError::closed());
    id = s_->state->next_id++;
    s_->state->pending.emplace(id, std::move(slot));
  }
  // The slot is in place before the command can reach Chromium, so the
  // reply always finds it. A refused send means the connection ended after
  // the registration, and its end answered the slot already.
  Outgoing out{id, command_text(id, method, params, session)};
  (void)s_->queue.try_send(std::move(out));
  auto answer = co_await reply.recv();
  if (!answer) co_return std::unexpected(CdpError::closed());
  co_return std::move(*answer);
}

void CdpConnection::register_session(std::string session, async::Sender<CdpEvent> events) const {
  // Senders are released after the lock: the last one wakes its consumer.
  std::optional<async::Sender<CdpEvent>> old;
  std::lock_guard lock(s_->state->sinks_mutex);
  if (s_->state->sinks_closed) return;
  if (auto it = s_->state->sessions.find(session); it != s_->state->sessions.end()) {
    old.emplace(std::move(it->second));
    it->second = std::move(events);
  } else {
    s_->state->sessions.emplace(std::move(session), std::move(events));
  }
}

void CdpConnection::unregister_session(const std::string& session) const {
  std::optional<async::Sender<CdpEvent>> old;
  std::lock_guard lock(s_->state->sinks_mutex);
  if (auto it = s_->state->sessions.find(session); it != s_->state->sessions.end()) {
    old.emplace(std::move(it->second));
    s_->state->sessions.erase(it);
  }
}

void CdpConnection::set_browser_sink(async::Sender<CdpEvent> events) const {
  std::optional<async::Sender<CdpEvent>> old;
  std::lock_guard lock(s_->state->sinks_mutex);
  if (s_->state->sinks_closed) return;
  old.swap(s_->state->browser_sink);
  s_->state->browser_sink.emplace(std::move(events));
}

bool CdpConnection::closed() const {
  std::lock_guard lock(s_->state->pending_mutex);
  return s_->state->closed;
}

}  // namespace tarn_browser::cdp

// The WebSocket server, the client registry and the fan-out to clients.

#include "daemon/internal.hpp"
#include "daemon/net.hpp"
#include "daemon/inner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace tarn_core::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using tarn_proto::Error;
using tarn_proto::Result;
using tarn_proto::fail;

constexpr auto kHandshakeLimit = 10s;
// The largest message a client may send, and how much of one is read at a time.
constexpr std::size_t kMaxClientMessage = 16 * 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// A refused peer still gets its answer, after this long at most for its request.
constexpr auto kRefusalLimit = 2s;
using tarn_core::async::as_tuple;

// ---------------------------------------------------------------- ClientSink

bool ClientSink::push(Out item) {
  if (closed()) return true;
  {
    auto q = queue_.lock();
    if (q->size() >= cap_) return false;
    q->push_back(std::move(item));
  }
  notify_.notify();
  return true;
}

void ClientSink::clear() {
  std::deque<Out> dropped;  // freed after the lock
  queue_.lock()->swap(dropped);
}

void ClientSink::close() {
  closed_.store(true, std::memory_order_release);
  notify_.notify();
}

std::vector<Out> ClientSink::take_all() {
  auto q = queue_.lock();
  std::vector<Out> out(std::make_move_iterator(q->begin()), std::make_move_iterator(q->end()));
  q->clear();
  return out;
}

std::size_t ClientSink::size() const {
  return queue_.lock()->size();
}

// ---------------------------------------------------------------- registry and fan-out

namespace {
async::Task<void> stop_screencast_of(std::shared_ptr<browser::BrowserBackend> engine, std::string surface) {
  auto stopped = co_await engine->stop_screencast(std::move(surface));
  (void)stopped;
}
}  // namespace

std::optional<rpc::AppClient> Inner::newest_app_client() {
  auto clients = this->clients.lock();
  // The newest app client whose connection is still registered. A sink
  // closed after this takes what is pushed and drops it.
  for (auto it = clients->app_clients.rbegin(); it != clients->app_clients.rend(); ++it)
    if (auto s = clients->sinks.find(*it); s != clients->sinks.end())
      return rpc::AppClient{*it, [sink = s->second](tarn_proto::ServerMsg msg) {
                              return sink->push(Out::msg(std::move(msg)));
                            }};
  return std::nullopt;
}

std::pair<std::uint64_t, std::shared_ptr<ClientSink>> Inner::register_client() {
  auto sink = ClientSink::create();
  auto cl = clients.lock();
  const std::uint64_t id = ++cl->next_id;
  cl->sinks.emplace(id, sink);
  return {id, sink};
}

async::Task<void> Inner::unregister_client(std::uint64_t id) {
  std::shared_ptr<ClientSink> sink;
  std::vector<std::string> orphaned;
  {
    auto cl = clients.lock();
    if (auto it = cl->sinks.find(id); it != cl->sinks.end()) {
      sink = std::move(it->second);
      cl->sinks.erase(it);
    }
    std::erase(cl->app_clients, id);
    // Emptied sets go with their entries: a client's ids must not outlive it.
    for (auto it = cl->subs.begin(); it != cl->subs.end();) {
      if (it->second.erase(id) && it->second.empty()) {
        orphaned.push_back(it->first);
        it = cl->subs.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    auto vps = viewports.lock();
    std::erase_if(*vps, [id](const auto& e) { return e.second.client == id; });
  }
  if (sink) sink->close();
  for (const auto& surface : orphaned) {
    const bool was_streaming = co_await is_streaming(surface);
    if (!was_streaming) continue;
    co_await clear_streaming(surface);
    auto engine = browser();
    if (!engine) continue;
    // A stuck page may take its full limit to answer: nothing of the
    // client that left waits for it.
    auto stop = stop_screencast_of(std::move(engine), surface);
    async::spawn(co_await asio::this_coro::executor, std::move(stop), "stop screencast");
  }
}

async::Task<void> Inner::broadcast(Out item) {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<ClientSink>>> targets;
  {
    auto cl = clients.lock();
    targets.assign(cl->sinks.begin(), cl->sinks.end());
  }
  for (auto& [id, sink] : targets)
    if (!sink->push(item)) co_await recover_client(id, std::nullopt);
}

async::Task<void> Inner::send_to_surface(const std::string& surface, Out item) {
  // Most output chunks go to one or two viewers: no allocation for those.
  std::pair<std::uint64_t, std::shared_ptr<ClientSink>> few[2];
  std::vector<std::pair<std::uint64_t, std::shared_ptr<ClientSink>>> more;
  std::size_t n = 0;
  {
    auto cl = clients.lock();
    auto it = cl->subs.find(surface);
    if (it == cl->subs.end()) co_return;
    for (auto id : it->second) {
      auto s = cl->sinks.find(id);
      if (s == cl->sinks.end()) continue;
      if (n < 2)
        few[n] = {id, s->second};
      else
        more.emplace_back(id, s->second);
      ++n;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto& [id, sink] = i < 2 ? few[i] : more[i - 2];
    if (!sink->push(item)) co_await recover_client(id, surface);
  }
}

void Inner::push_to_client(std::uint64_t id, Out item) {
  std::shared_ptr<ClientSink> sink;
  {
    auto cl = clients.lock();
    auto it = cl->sinks.find(id);
    if (it == cl->sinks.end()) return;
    sink = it->second;
  }
  (void)sink->push(std::move(item));
}

bool Inner::has_subscribers(const std::string& surface) {
  auto cl = clients.lock();
  auto it = cl->subs.find(surface);
  return it != cl->subs.end() && !it->second.empty();
}

std::optional<std::size_t> Inner::add_subscription(const std::string& surface, std::uint64_t id) {
  auto cl = clients.lock();
  auto it = cl->subs.find(surface);
  if (it == cl->subs.end() || !it->second.contains(id)) {
    std::size_t held = 0;
    for (const auto& [s, ids] : cl->subs) held += ids.contains(id);
    if (held >= Clients::kMaxSubscriptions) return std::nullopt;
  }
  auto& ids = cl->subs[surface];
  ids.insert(id);
  return ids.size();
}

async::Task<void> Inner::surface_ended(const std::string& surface) {
  auto exited = Out::msg(tarn_proto::server_msg::TermExited{surface});
  co_await send_to_surface(surface, std::move(exited));
  clients.lock()->subs.erase(surface);
  viewports.lock()->erase(surface);
  co_await clear_streaming(surface);
}

async::Task<void> Inner::forget_gone_surfaces(const tarn_proto::Tree& tree) {
  std::unordered_set<std::string> kept;
  for (const auto& ws : tree.workspaces)
    for (const auto& pane : ws.panes)
      for (const auto& sf : pane.surfaces) kept.insert(sf.id);
  const auto gone = [&](const std::string& surface) { return !kept.contains(surface); };
  std::erase_if(clients.lock()->subs, [&](const auto& e) { return gone(e.first); });
  std::erase_if(*viewports.lock(), [&](const auto& e) { return gone(e.first); });
  auto set = co_await streaming.lock();
  std::erase_if(*set, gone);
}

async::Task<void> Inner::recover_client(std::uint64_t id, std::optional<std::string> surface) {
  std::shared_ptr<ClientSink> sink;
  {
    auto cl = clients.lock();
    auto it = cl->sinks.find(id);
    if (it == cl->sinks.end()) co_return;
    sink = it->second;
    sink->clear();
  }
  if (surface && !sink->resync_pending.exchange(true, std::memory_order_acq_rel))
    async::spawn(co_await asio::this_coro::executor, resync_surface(id, sink, *surface), "resync client");
  auto snapshot = co_await tree();
  push_to_client(id, Out::msg(tarn_proto::server_msg::Tree{std::move(snapshot)}));
}

async::Task<void> Inner::resync_surface(std::uint64_t id, std::shared_ptr<ClientSink> sink, std::string surface) {
  struct Release {
    ClientSink& s;
    ~Release() { s.resync_pending.store(false, std::memory_order_release); }
  } release{*sink};
  std::optional<tree::TermMeta> term;
  {
    auto tree = co_await session.lock();
    term = tree->term_cloned(surface);
  }
  if (!term) co_return;
  auto snap = co_await tmux.snapshot(term->pane);
  if (!snap) {
    spdlog::debug("resync snapshot failed: {}", snap.error().message());
    co_return;
  }
  sink->clear();
  // The queue was emptied a second time: the tree queued by the recovery
  // went with it, so queue a fresh one ahead of the snapshot.
  auto snapshot = co_await tree();
  push_to_client(id, Out::msg(tarn_proto::server_msg::Tree{std::move(snapshot)}));
  push_to_client(id, Out::msg(tarn_proto::server_msg::TermSnapshot{surface, snap->cols, snap->rows,
                                                                    std::move(snap->data)}));
}

// ---------------------------------------------------------------- server

namespace {

// The WebSocket's transport. The writer's messages (framed here directly)
// and what the WebSocket layer writes itself (the handshake reply, pongs,
// close frames) are collected in one buffer and reach the socket in one
// write per batch, so a burst of output frames costs one system call and a
// few TCP segments instead of one each. Every operation runs on the
// connection's strand.
class BatchingStream {
  struct State {
    explicit State(tcp::socket s) : next(std::move(s)) {}
    beast::tcp_stream next;
    std::string pending;  // written by the WebSocket layer, not yet handed to the socket
    std::string out;      // the bytes of the socket write in flight
    bool flushing = false;
    boost::system::error_code failed;
    std::uint64_t flushes = 0;
    async::WatchSender<std::uint64_t> flushed{0};  // wakes every drain(): the writer's and the teardown's
  };

 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit BatchingStream(tcp::socket s) : s_(std::make_shared<State>(std::move(s))) {}
  executor_type get_executor() noexcept { return s_->next.get_executor(); }
  next_layer_type& next_layer() { return s_->next; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return s_->next.async_read_some(buffers, std::forward<Token>(token));
  }

  // Completes at once: the bytes are copied into the batch.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [s = s_](auto handler, const Buffers& b) {
          boost::system::error_code ec = s->failed;
          std::size_t n = 0;
          if (!ec) {
            n = asio::buffer_size(b);
            const std::size_t at = s->pending.size();
            s->pending.resize(at + n);
            asio::buffer_copy(asio::buffer(s->pending.data() + at, n), b);
            start_flush(s);
          }
          auto ex = asio::get_associated_executor(handler, s->next.get_executor());
          asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

  // Appends one whole unmasked server frame (FIN set) to the batch. Only
  // the writer calls it, between messages of the WebSocket layer, so its
  // frames and the layer's own (pongs, close) never interleave.
  enum class Opcode : unsigned char { text = 0x1, binary = 0x2 };
  void append_frame(Opcode op, std::string_view payload) {
    auto& p = s_->pending;
    const std::size_t n = payload.size();
    p.reserve(p.size() + n + 10);
    p.push_back(static_cast<char>(0x80 | static_cast<unsigned>(op)));
    if (n < 126) {
      p.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
      p.push_back(static_cast<char>(126));
      p.push_back(static_cast<char>(n >> 8));
      p.push_back(static_cast<char>(n & 0xFF));
    } else {
      p.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8) p.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
    }
    p.append(payload);
  }

  // Writes what the batch holds and waits until everything collected is on
  // the socket; the write's error. The writer calls it between batches: with
  // no write in flight (the usual case) the bytes go to the socket from the
  // writer's own coroutine, with no task started for them and no wake-up
  // when they are out.
  async::Task<boost::system::error_code> write_batch() {
    auto s = s_;
    if (claim_write(s)) co_await flush(s);
    co_return co_await drain();
  }
  // Waits until everything collected is on the socket; the write's error.
  async::Task<boost::system::error_code> drain() {
    auto s = s_;
    auto done = s->flushed.subscribe();
    while (!s->failed && (s->flushing || !s->pending.empty())) co_await done.changed();
    co_return s->failed;
  }

 private:
  // Takes the one socket write there may be at a time, when there is
  // something to write and the stream has not failed.
  static bool claim_write(const std::shared_ptr<State>& s) {
    if (s->flushing || s->pending.empty() || s->failed) return false;
    s->flushing = true;
    return true;
  }
  static void start_flush(const std::shared_ptr<State>& s) {
    if (claim_write(s)) async::spawn(s->next.get_executor(), flush(s), "ws flush");
  }
  static async::Task<void> flush(std::shared_ptr<State> s) {
    while (!s->pending.empty() && !s->failed) {
      s->out.swap(s->pending);
      s->pending.clear();
      auto [ec, n] = co_await asio::async_write(s->next, asio::buffer(s->out), as_tuple);
      s->out.clear();
      if (ec) {
        s->failed = ec;
        s->pending.clear();
      }
    }
    s->flushing = false;
    s->flushed.send(++s->flushes);
  }

  std::shared_ptr<State> s_;
};

// Closing: the close frame still waiting in the batch goes out before the
// socket is shut down.
template <class Handler>
async::Task<void> teardown_after_drain(BatchingStream s, beast::role_type role, Handler handler) {
  (void)co_await s.drain();
  beast::websocket::async_teardown(role, s.next_layer().socket(), std::move(handler));
}

template <class Handler>
void async_teardown(beast::role_type role, BatchingStream& s, Handler&& handler) {
  async::spawn(s.get_executor(), teardown_after_drain(s, role, std::decay_t<Handler>(std::forward<Handler>(handler))),
               "ws teardown");
}

using Stream = websocket::stream<BatchingStream>;

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::optional<tcp::endpoint> parse_socket_addr(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  auto port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // a v6 address needs its brackets
  }
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size()) return std::nullopt;
  boost::system::error_code aec;
  auto addr = asio::ip::make_address(std::string(host), aec);
  if (aec) return std::nullopt;
  return tcp::endpoint(addr, port);
}

// A page on any web site can open a WebSocket to 127.0.0.1; only clients
// that are not web pages (no Origin, or an app scheme) may drive terminals.
bool web_origin(const http::request<http::string_body>& req) {
  auto it = req.find(http::field::origin);
  if (it == req.end()) return false;
  std::string o(it->value());
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
  // "null" is what sandboxed frames and data: pages send.
  return o.starts_with("http://") || o.starts_with("https://") || o == "null";
}

async::Task<void> writer(std::shared_ptr<Stream> ws, std::shared_ptr<ClientSink> sink) {
  auto& transport = ws->next_layer();
  for (;;) {
    if (sink->closed()) co_return;
    // Once a close frame has gone either way no data frame may follow.
    if (!ws->is_open()) {
      sink->close();
      co_return;
    }
    // One WebSocket message per item, written straight into the batch; one
    // socket write per batch. The next batch waits until this one is on the
    // socket, so a client that stops reading holds at most one batch here
    // besides its queue.
    for (auto& item : sink->take_all()) {
      if (auto* bytes = std::get_if<Out::Bytes>(&item.item))
        transport.append_frame(BatchingStream::Opcode::binary, **bytes);
      else
        transport.append_frame(BatchingStream::Opcode::text,
                               std::get<tarn_proto::SharedServerMsg>(item.item).text());
    }
    if (co_await transport.write_batch()) {
      sink->close();
      co_return;
    }
    co_await sink->notify().wait();
  }
}

// Why a peer is refused, and whether its owner was known at all.
struct Refusal {
  std::string why;
  bool unchecked = false;  // the owner could not be found (out of descriptors, ...)
};

// Another local user may not drive the daemon (its terminals run as the
// daemon's user): the peer's socket must be one of this host's, owned by
// the daemon's own user. A peer whose owner cannot be found is refused too,
// but not told it is another user: it may well be ours.
std::optional<Refusal> foreign_peer(tcp::socket& socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return Refusal{ec.message(), true};
  const auto local = socket.local_endpoint(ec);
  if (ec) return Refusal{ec.message(), true};
  auto owner = peer_owner(remote, local);
  if (!owner) return Refusal{owner.error().message(), true};
  if (*owner != ::geteuid()) return Refusal{fmt::format("owned by uid {}", *owner)};
  return std::nullopt;
}

async::Task<Result<void>> handle_ws_conn(std::shared_ptr<Inner> inner, tcp::socket socket, std::string peer) {
  if (auto refusal = foreign_peer(socket)) {
    const bool unchecked = refusal->unchecked;
    const std::string_view whose = unchecked ? "whose user could not be checked" : "of another user";
    spdlog::warn("refused a websocket connection {} {} {}", whose, kv("peer", peer), kv("reason", refusal->why));
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    stream.expires_after(kRefusalLimit);
    (void)co_await http::async_read(stream, buffer, req, as_tuple);
    http::response<http::string_body> res(unchecked ? http::status::service_unavailable : http::status::forbidden, 11);
    res.set(http::field::content_type, "text/plain");
    res.body() = unchecked ? "the tarn daemon could not check who is connecting; try again\n"
                           : "only the user running the tarn daemon may connect\n";
    res.keep_alive(false);
    res.prepare_payload();
    stream.expires_after(kRefusalLimit);
    (void)co_await http::async_write(stream, res, as_tuple);
    co_return fail(fmt::format("refused a peer {} ({})", whose, refusal->why));
  }
  auto ws = std::make_shared<Stream>(std::move(socket));
  auto& tcp_layer = beast::get_lowest_layer(*ws);
  // The upgrade request is read here, with a time limit, so its Origin can
  // be checked before anything else happens.
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  tcp_layer.expires_after(kHandshakeLimit);
  auto [rec, rn] = co_await http::async_read(tcp_layer, buffer, req, as_tuple);
  if (rec) co_return fail(Error(rec.message()).context("reading the handshake"));
  if (web_origin(req)) {
    http::response<http::string_body> res(http::status::forbidden, req.version());
    res.set(http::field::content_type, "text/plain");
    res.body() = "web pages may not connect to the tarn daemon\n";
    res.prepare_payload();
    co_await http::async_write(tcp_layer, res, as_tuple);
    co_return fail(fmt::format("refused a web page's connection (Origin {})", std::string(req[http::field::origin])));
  }
  tcp_layer.expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kHandshakeLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws->set_option(limits);
  ws->auto_fragment(false);
  // The bound is kept by the read loop, which closes with a reason;
  // the layer's own check would close without one.
  ws->read_message_max(0);
  auto [aec] = co_await ws->async_accept(req, as_tuple);
  if (aec) co_return fail(Error(aec.message()).context("websocket handshake"));

  auto [id, sink] = inner->register_client();
  spdlog::info("ws client connected {} {}", kv("peer", peer), kv("id", id));
  (void)sink->push(Out::msg(tarn_proto::server_msg::Welcome{tarn_proto::kProtocolVersion, "0.1.0", inner->config.host}));
  auto snapshot = co_await inner->tree();
  (void)sink->push(Out::msg(tarn_proto::server_msg::Tree{std::move(snapshot)}));
  auto ex = co_await asio::this_coro::executor;
  async::spawn(ex, writer(ws, sink), "ws writer");
  // Requests and screencast starts run beside the loop, which therefore
  // also sees at once when the client goes, and stops them.
  auto work = std::make_shared<ClientWork>();

  for (;;) {
    beast::flat_buffer in;
    boost::system::error_code ec;
    bool too_big = false;
    do {
      auto [rec, rn] = co_await ws->async_read_some(in, kReadChunk, as_tuple);
      ec = rec;
      too_big = in.size() > kMaxClientMessage;
    } while (!ec && !too_big && !ws->is_message_done());
    if (too_big) {
      // The client learns why it was closed; a client that keeps sending
      // is cut off when the closing handshake's time limit passes.
      spdlog::warn("closing a websocket client: message larger than 16 MiB {} {}", kv("peer", peer), kv("id", id));
      const websocket::close_reason why(websocket::close_code::too_big, "message larger than 16 MiB");
      auto [cec] = co_await ws->async_close(why, as_tuple);
      (void)cec;
      break;
    }
    if (ec) {
      if (ec != websocket::error::closed && ec != asio::error::eof)
        spdlog::debug("ws read error: {}", ec.message());
      break;
    }
    if (!ws->got_text()) continue;
    auto msg = tarn_proto::read_client_msg(beast::buffers_to_string(in.data()));
    if (!msg) {
      spdlog::debug("bad client msg: {}", msg.error().message());
      continue;
    }
    co_await inner->handle_client_msg(id, sink, std::move(*msg), work);
  }

  co_await work->stop();
  co_await inner->unregister_client(id);
  // Ends a write the client never reads; the writer then sees the closed sink.
  boost::system::error_code ignored;
  tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
  tcp_layer.socket().close(ignored);
  spdlog::info("ws client disconnected {} {}", kv("peer", peer), kv("id", id));
  co_return Result<void>();
}

async::Task<void> ws_conn_task(std::shared_ptr<Inner> inner, tcp::socket socket, std::string peer,
                               ConnectionSlots::Slot slot) {
  (void)slot;  // held until the connection ends
  auto r = co_await handle_ws_conn(std::move(inner), std::move(socket), peer);
  if (!r) spdlog::debug("ws conn ended: {} {}", r.error().message(), kv("peer", peer));
}

}  // namespace

namespace {

// Why the WebSocket cannot listen, in words that say what it means for
// viewers and what to do about it.
std::string listen_failure(std::string_view addr, std::uint16_t port, int err) {
  if (err == EADDRINUSE)
    return fmt::format("not listening: port {} ({}) is taken by another program; viewers cannot connect. "
                       "Choose another port with --ws-addr, such as tarn server --ws-addr 127.0.0.1:{}",
                       port, addr, port == 65535 ? 7879 : port + 1);
  return fmt::format("not listening on {}: {}; viewers cannot connect", addr, std::strerror(err));
}

}  // namespace

async::Task<Error> serve_ws(std::shared_ptr<Inner> inner) {
  const auto& text = inner->config.ws_addr;
  inner->ws_listening.set(WsListening{false, text, std::nullopt});
  // Every way out of here is the server giving up: those who ask the
  // daemon learn why.
  auto gave_up = [&](Error e) {
    auto state = inner->ws_listening.lock();
    state->listening = false;
    state->error = e.message();
    return e;
  };
  auto ep = parse_socket_addr(text);
  if (!ep) co_return gave_up(Error(fmt::format("bad --ws-addr {}", text)));
  auto ex = co_await asio::this_coro::executor;
  auto fd = listen_tcp(*ep);
  if (!fd) co_return gave_up(Error(listen_failure(text, ep->port(), fd.error())));
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  if (acceptor.assign(ep->protocol(), *fd, ec); ec) {
    ::close(*fd);
    co_return gave_up(Error(ec.message()));
  }
  auto local = acceptor.local_endpoint(ec);
  const std::string bound = endpoint_text(ec ? *ep : local);
  inner->ws_listening.set(WsListening{true, bound, std::nullopt});
  spdlog::info("websocket listening {}", kv("addr", bound));
  if (!ep->address().is_loopback())
    spdlog::warn("websocket address is not a loopback address; connections from other hosts are refused {}",
                 kv("addr", text));

  AcceptPauses pauses("websocket server");
  ConnectionSlots slots(connection_limit());
  bool refusing = false;
  for (;;) {
    auto conn = co_await accept_connection(acceptor, pauses);
    if (!conn) co_return gave_up(std::move(conn.error()));
    auto slot = slots.take();
    if (!slot) {
      if (!refusing) spdlog::warn("websocket server refuses connections: too many open {}", kv("limit", slots.limit()));
      refusing = true;
      refuse_connection(*conn, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                               "Content-Length: 21\r\nConnection: close\r\n\r\ntoo many connections\n");
      continue;
    }
    refusing = false;
    auto strand = asio::make_strand(ex);
    tcp::socket socket(strand);
    if (socket.assign(ep->protocol(), *conn, ec); ec) {
      ::close(*conn);
      continue;
    }
    boost::system::error_code pec;
    auto remote = socket.remote_endpoint(pec);
    std::string peer = pec ? std::string("unknown") : endpoint_text(remote);
    socket.set_option(tcp::no_delay(true), pec);
    // Reader, writer and clean-up of one client all run on its strand.
    async::spawn(strand, ws_conn_task(inner, std::move(socket), std::move(peer), std::move(*slot)), "ws conn");
  }
}

}  // namespace tarn_core::daemon

// The WebSocket server's door: listening, who may connect (the peer's
// owner, the page's Origin) and the handshake; each accepted client then
// runs on a strand of its own (ws_client.cpp).

#include "daemon/internal.hpp"
#include "daemon/net.hpp"
#include "daemon/ws.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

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
using tarn_core::async::as_tuple;

constexpr auto kHandshakeLimit = 10s;
// A refused peer still gets its answer, after this long at most for its request.
constexpr auto kRefusalLimit = 2s;

namespace {

using ws::Stream;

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

// The refusal of a peer whose socket is not one of this host's, owned by
// the daemon's own user.
std::optional<PeerRefusal> foreign_peer(tcp::socket& socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return PeerRefusal{ec.message(), true};
  const auto local = socket.local_endpoint(ec);
  if (ec) return PeerRefusal{ec.message(), true};
  return refuse_peer(peer_owner(remote, local), ::geteuid());
}

async::Task<Result<void>> handle_ws_conn(std::shared_ptr<Inner> inner, tcp::socket socket, std::string peer,
                                         RefusalLog& refusals) {
  if (auto refusal = foreign_peer(socket)) {
    const bool unchecked = refusal->unchecked;
    const std::string_view whose = unchecked ? "whose user could not be checked" : "of another user";
    refusals.refused("websocket connection", *refusal, peer);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    stream.expires_after(kRefusalLimit);
    (void)co_await http::async_read(stream, buffer, req, as_tuple);
    http::response<http::string_body> res(unchecked ? http::status::service_unavailable : http::status::forbidden, 11);
    res.set(http::field::content_type, "text/plain");
    res.body() = std::string(refusal->told()) + "\n";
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

  co_await ws::serve_client(std::move(inner), std::move(ws), std::move(peer));
  co_return Result<void>();
}

async::Task<void> ws_conn_task(std::shared_ptr<Inner> inner, tcp::socket socket, std::string peer,
                               ConnectionSlots::Slot slot, std::shared_ptr<RefusalLog> refusals) {
  (void)slot;  // held until the connection ends
  auto r = co_await handle_ws_conn(std::move(inner), std::move(socket), peer, *refusals);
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
  auto refusals = std::make_shared<RefusalLog>();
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
    async::spawn(strand, ws_conn_task(inner, std::move(socket), std::move(peer), std::move(*slot), refusals),
                 "ws conn");
  }
}

}  // namespace tarn_core::daemon


// One WebSocket client's message loop: each text message read whole (up to
// a bound) and handed to its handler in client_msg.cpp.

#include "daemon/internal.hpp"
#include "daemon/ws.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace tarn_core::daemon::ws {

namespace {
// The largest message a client may send, and how much of one is read at a time.
constexpr std::size_t kMaxClientMessage = 16 * 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// What a client closed for a message too large may still send, read and
// dropped, before it is cut off: enough for the rest of a message that a
// client writes whole before it reads, not so much that a client could keep
// the daemon reading.
constexpr std::size_t kDrainBytes = 64 * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(5);
}  // namespace

async::Task<void> serve_client(std::shared_ptr<Inner> inner, std::shared_ptr<Stream> ws, std::string peer) {
  namespace websocket = beast::websocket;
  using async::as_tuple;
  auto& tcp_layer = beast::get_lowest_layer(*ws);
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
      // The client learns why it was closed. A socket closed with unread
      // data resets the connection, and a client still writing then fails
      // before it reads the close frame: the closing handshake reads and
      // drops what the client still sends, until its own close frame comes
      // or kDrainBytes or kDrainTime run out.
      spdlog::warn("closing a websocket client: message larger than 16 MiB {} {}", kv("peer", peer), kv("id", id));
      websocket::stream_base::timeout limits;
      ws->get_option(limits);
      limits.handshake_timeout = kDrainTime;
      ws->set_option(limits);
      ws->next_layer().limit_reads(kDrainBytes);
      const websocket::close_reason why(websocket::close_code::too_big, "message larger than 16 MiB");
      auto [cec] = co_await ws->async_close(why, as_tuple);
      if (cec) spdlog::debug("ws client cut off while closing: {} {}", cec.message(), kv("id", id));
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
}

}  // namespace tarn_core::daemon::ws

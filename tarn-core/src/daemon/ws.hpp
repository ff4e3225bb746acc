#pragma once
// Private to the daemon's WebSocket server, whose jobs have a file each:
// ws_accept.cpp listens, checks who connects (peer owner, Origin) and does
// the handshake; ws_client.cpp runs one client's message loop (the
// handlers, one per message kind, are in client_msg.cpp); ws_send.cpp
// frames and batches what goes to a client and paces it to the socket.

#include "daemon/inner.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tarn_core::daemon::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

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
    std::optional<std::size_t> read_left;  // none: reads are not limited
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
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [s = s_](auto handler, const Buffers& b) {
          if (!s->read_left) {
            s->next.async_read_some(b, std::move(handler));
            return;
          }
          auto ex = asio::get_associated_executor(handler, s->next.get_executor());
          if (*s->read_left == 0) {
            asio::post(ex, [h = std::move(handler)]() mutable {
              std::move(h)(boost::system::error_code(asio::error::message_size), 0);
            });
            return;
          }
          s->next.async_read_some(
              beast::buffers_prefix(*s->read_left, b),
              asio::bind_executor(ex, [s, h = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
                *s->read_left -= std::min(n, *s->read_left);
                std::move(h)(ec, n);
              }));
        },
        token, buffers);
  }

  // From now on at most `bytes` more are read from the socket; a read after
  // them fails ("message too long"), whatever the WebSocket layer wants.
  void limit_reads(std::size_t bytes) { s_->read_left = bytes; }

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
  void append_frame(Opcode op, std::string_view payload);

  // Writes what the batch holds and waits until everything collected is on
  // the socket; the write's error. The writer calls it between batches: with
  // no write in flight (the usual case) the bytes go to the socket from the
  // writer's own coroutine, with no task started for them and no wake-up
  // when they are out.
  async::Task<boost::system::error_code> write_batch();
  // Waits until everything collected is on the socket; the write's error.
  async::Task<boost::system::error_code> drain();

 private:
  // Takes the one socket write there may be at a time, when there is
  // something to write and the stream has not failed.
  static bool claim_write(const std::shared_ptr<State>& s);
  static void start_flush(const std::shared_ptr<State>& s);
  static async::Task<void> flush(std::shared_ptr<State> s);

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

using Stream = beast::websocket::stream<BatchingStream>;

// Drains the client's queue into its stream, one batch at a time, until
// the sink or the stream closes; a failed write closes the sink.
async::Task<void> writer(std::shared_ptr<Stream> ws, std::shared_ptr<ClientSink> sink);

// One client after its handshake: registered, welcomed with the tree, its
// messages handled until it goes or breaks a rule; then everything it
// started is stopped and it is let go.
async::Task<void> serve_client(std::shared_ptr<Inner> inner, std::shared_ptr<Stream> ws, std::string peer);

}  // namespace tarn_core::daemon::ws

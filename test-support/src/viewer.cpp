/*
 * Acts as a websocket client that records what a server sends, so tests can wait for frames and
 * messages. One thread runs the io_context, where coroutines connect, read, write and acknowledge
 * frames. Test threads hand outgoing text over by posting it, and see incoming data only through
 * vectors guarded by a mutex. Each arrival, and the end of the connection, wakes the waiters
 * through one condition variable.
 */
#include "tarn_test/viewer.hpp"

#include "tarn_proto/frame.hpp"

#include "tarn_core/async/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarn_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {
using tarn_core::async::as_tuple;
}

// Held by shared_ptr, with copies in the thread's function and the posted handlers, so it outlives
// whatever still runs on the io thread.
struct Viewer::State {
  asio::io_context ioc{1};
  websocket::stream<beast::tcp_stream> ws{ioc};
  // Set before the thread starts and only read after that, so it needs no lock.
  Ack ack;
  std::thread thread;

  // Touched only on the io thread.
  std::deque<std::pair<bool, std::string>> outbox;  // (binary, payload)
  bool writing = false;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool welcomed = false;  // guarded by mutex
  bool ended = false;     // guarded by mutex
  std::vector<Frame> frames;          // guarded by mutex
  std::vector<json> messages;         // guarded by mutex

  // Call only on the io thread. A websocket stream allows one write at a time, so a write_loop
  // already running is left to send the new entry too.
  void queue(std::string text) {
    outbox.emplace_back(false, std::move(text));
    if (!writing) asio::co_spawn(ioc, write_loop(), asio::detached);
  }

  asio::awaitable<void> write_loop() {
    writing = true;
    while (!outbox.empty()) {
      // The payload moves into the coroutine's own frame, which keeps the buffer alive during the
      // write while queue may change outbox.
      auto [binary, payload] = std::move(outbox.front());
      outbox.pop_front();
      ws.binary(binary);
      auto [ec, n] = co_await ws.async_write(asio::buffer(payload), as_tuple);
      if (ec) break;
    }
    writing = false;
  }

  // The arguments are taken by value because this coroutine outlives the loop pass that spawned
  // it. It is spawned rather than awaited, so reading goes on during the delay.
  asio::awaitable<void> ack_later(std::string surface, std::uint32_t seq, std::chrono::milliseconds d) {
    if (d.count() > 0) {
      asio::steady_timer t(ioc, d);
      (void)co_await t.async_wait(as_tuple);
    }
    json msg = {{"type", "browser_frame_ack"}, {"surface", surface}, {"seq", seq}};
    queue(msg.dump());
  }

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, as_tuple);
      if (ec) break;
      const std::string data = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      if (ws.got_binary()) {
        auto frame = tarn_proto::frame::decode(std::string_view(data));
        if (!frame) continue;
        // Binary messages that do not decode, or that decode to another kind of frame, are dropped
        // without waking anyone.
        auto* b = std::get_if<tarn_proto::frame::BrowserFrame>(&*frame);
        if (!b) continue;
        // The surface is copied because data dies with this pass. Of the picture only the byte
        // count is kept.
        Frame f{std::string(b->surface), b->seq, b->width, b->height, b->data.size(), std::chrono::steady_clock::now()};
        {
          std::lock_guard lock(mutex);
          frames.push_back(f);
        }
        changed.notify_all();
        if (ack.delay) asio::co_spawn(ioc, ack_later(f.surface, f.seq, *ack.delay), asio::detached);
        continue;
      }
      // Malformed text does not throw; it is stored as a discarded value. Code that reads messages
      // must therefore check is_object before calling value, as metas does.
      json msg = json::parse(data, nullptr, false);
      {
        std::lock_guard lock(mutex);
        if (msg.is_object() && msg.value("type", "") == "welcome") welcomed = true;
        messages.push_back(std::move(msg));
      }
      changed.notify_all();
    }
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }

  // A failure to resolve, connect or shake hands falls through to the end and sets ended, so
  // waiters do not sit out their full limit. After a successful handshake read_loop sets it
  // instead.
  asio::awaitable<void> run(std::string host, std::string port) {
    tcp::resolver resolver(ioc);
    auto [rec, results] = co_await resolver.async_resolve(host, port, as_tuple);
    if (!rec) {
      auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(results, as_tuple);
      if (!cec) {
        // Raises Beast's default limit on message size to 64 MiB, or 67108864 bytes; a larger
        // message makes the read fail.
        ws.read_message_max(64u * 1024 * 1024);
        auto [hec] = co_await ws.async_handshake(host, "/", as_tuple);
        if (!hec) {
          co_await read_loop();
          co_return;
        }
      }
    }
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }

  // Wakes early once the connection has ended, then tests pred again, so the result is true only
  // if pred holds. The predicate runs with the mutex held and must not call Viewer methods that
  // lock it.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred() || ended; }) && pred();
  }
};

Viewer::Viewer(std::string ws_addr, Ack ack) : s_(std::make_shared<State>()) {
  s_->ack = ack;
  const auto colon = ws_addr.rfind(':');
  std::string host = ws_addr.substr(0, colon);
  std::string port = colon == std::string::npos ? "7878" : ws_addr.substr(colon + 1);
  // Spawned before the thread starts, since run would return at once on an io_context without
  // work.
  asio::co_spawn(s_->ioc, s_->run(std::move(host), std::move(port)), asio::detached);
  s_->thread = std::thread([s = s_] { s->ioc.run(); });
  // The result is not used: after a failure or ten seconds the object exists all the same, and
  // connected tells the difference.
  s_->wait_for([&] { return s_->welcomed; }, std::chrono::seconds(10));
}

// The socket is closed on the io thread, which owns the stream. That makes the pending read fail,
// so read_loop can set ended; the wait, whose predicate is never true, returns then or after five
// seconds. Only after that is the context stopped and the thread joined.
Viewer::~Viewer() {
  asio::post(s_->ioc, [s = s_] {
    beast::error_code ec;
    beast::get_lowest_layer(s->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(s->ws).socket().close(ec);
  });
  s_->wait_for([] { return false; }, std::chrono::seconds(5));
  s_->ioc.stop();
  if (s_->thread.joinable()) s_->thread.join();
}

bool Viewer::connected() const {
  std::lock_guard lock(s_->mutex);
  return s_->welcomed && !s_->ended;
}

void Viewer::send(const json& msg) {
  // The message is serialised on the calling thread, so the caller may change or drop it at once.
  asio::post(s_->ioc, [s = s_, text = msg.dump()]() mutable { s->queue(std::move(text)); });
}

void Viewer::subscribe(const std::string& surface) { send({{"type", "subscribe"}, {"surface", surface}}); }
void Viewer::unsubscribe(const std::string& surface) { send({{"type", "unsubscribe"}, {"surface", surface}}); }

void Viewer::resize(const std::string& surface, std::uint32_t width, std::uint32_t height, float scale) {
  send({{"type", "browser_resize"},
        {"surface", surface},
        {"width", width},
        {"height", height},
        {"device_scale_factor", scale}});
}

std::vector<Viewer::Frame> Viewer::frames() const {
  std::lock_guard lock(s_->mutex);
  return s_->frames;
}

std::vector<Viewer::Frame> Viewer::frames(const std::string& surface) const {
  std::vector<Frame> out;
  std::lock_guard lock(s_->mutex);
  for (const auto& f : s_->frames)
    if (f.surface == surface) out.push_back(f);
  return out;
}

std::vector<json> Viewer::messages() const {
  std::lock_guard lock(s_->mutex);
  return s_->messages;
}

std::vector<json> Viewer::metas() const {
  std::vector<json> out;
  std::lock_guard lock(s_->mutex);
  for (const auto& m : s_->messages)
    if (m.is_object() && m.value("type", "") == "browser_meta") out.push_back(m);
  return out;
}

// Counts frames since the connection began, not since the call: with three already received,
// waiting for two more means passing 5.
bool Viewer::wait_frames(const std::string& surface, std::size_t n, std::chrono::milliseconds limit) const {
  return s_->wait_for(
      [&] {
        std::size_t k = 0;
        for (const auto& f : s_->frames) k += f.surface == surface;
        return k >= n;
      },
      limit);
}

bool Viewer::wait_message(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit) const {
  return s_->wait_for(
      [&] {
        for (const auto& m : s_->messages)
          if (pred(m)) return true;
        return false;
      },
      limit);
}

}  // namespace tarn_test

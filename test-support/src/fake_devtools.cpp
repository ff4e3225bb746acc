#include "tarn_test/fake_devtools.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace tarn_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

struct Out {
  enum class Kind { text, binary, ping, close } kind;
  std::string data;
};

// One accepted connection; touched only on the peer's thread.
struct Conn {
  explicit Conn(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  std::deque<Out> queue;
  bool writing = false;
  bool closed = false;
};

std::string with_id(std::string text, std::uint64_t id) {
  const std::string mark = "{id}";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
    text.replace(at, mark.size(), std::to_string(id));
  return text;
}
}  // namespace

struct FakeDevTools::State {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;
  std::vector<std::weak_ptr<Conn>> conns;  // the peer's thread only

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<std::string> received;    // guarded by mutex
  std::vector<std::string> origins;     // guarded by mutex
  std::map<std::string, Action> script;  // guarded by mutex
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> pongs{0};

  std::optional<Action> action_for(const std::string& method) {
    std::lock_guard lock(mutex);
    auto it = script.find(method);
    if (it == script.end()) return std::nullopt;
    return it->second;
  }

  // The peer's thread only.
  void enqueue(const std::shared_ptr<Conn>& c, Out out) {
    if (c->closed) return;
    c->queue.push_back(std::move(out));
    if (c->writing) return;
    c->writing = true;
    asio::co_spawn(ioc, write_all(c), asio::detached);
  }

  asio::awaitable<void> write_all(std::shared_ptr<Conn> c) {
    while (!c->queue.empty() && !c->closed) {
      Out out = std::move(c->queue.front());
      c->queue.pop_front();
      beast::error_code ec;
      switch (out.kind) {
        case Out::Kind::text:
        case Out::Kind::binary:
          c->ws.text(out.kind == Out::Kind::text);
          std::tie(ec, std::ignore) = co_await c->ws.async_write(asio::buffer(out.data), as_tuple);
          break;
        case Out::Kind::ping:
          std::tie(ec) = co_await c->ws.async_ping(websocket::ping_data(out.data.substr(0, 125)), as_tuple);
          break;
        case Out::Kind::close:
          std::tie(ec) = co_await c->ws.async_close(websocket::close_code::normal, as_tuple);
          c->closed = true;
          break;
      }
      if (ec) c->closed = true;
    }
    c->queue.clear();
    c->writing = false;
  }

  asio::awaitable<void> respond(std::shared_ptr<Conn> c, std::uint64_t id, Action a) {
    if (a.delay.count() > 0) {
      asio::steady_timer timer(ioc, a.delay);
      co_await timer.async_wait(as_tuple);
    }
    for (const json& ev : a.events) enqueue(c, {Out::Kind::text, ev.dump()});
    switch (a.kind) {
      case Action::Kind::reply:
        enqueue(c, {Out::Kind::text, json{{"id", id}, {"result", a.result}}.dump()});
        break;
      case Action::Kind::error:
        enqueue(c, {Out::Kind::text, json{{"id", id}, {"error", {{"code", a.code}, {"message", a.message}}}}.dump()});
        break;
      case Action::Kind::raw:
        enqueue(c, {a.binary ? Out::Kind::binary : Out::Kind::text, with_id(a.text, id)});
        break;
      case Action::Kind::close:
        enqueue(c, {Out::Kind::close, {}});
        break;
      case Action::Kind::silent:
        break;
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    auto c = std::make_shared<Conn>(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(c->ws.next_layer(), buffer, req, as_tuple);
    if (rec) co_return;
    if (req.find(http::field::origin) != req.end()) {
      std::lock_guard lock(mutex);
      origins.emplace_back(req[http::field::origin]);
    }
    c->ws.read_message_max(1024u * 1024 * 1024);
    c->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
    });
    auto [aec] = co_await c->ws.async_accept(req, as_tuple);
    if (aec) co_return;
    conns.push_back(c);
    ++accepted;
    buffer.clear();
    for (;;) {
      auto [ec, n] = co_await c->ws.async_read(buffer, as_tuple);
      if (ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      json cmd = json::parse(text, nullptr, false);
      {
        std::lock_guard lock(mutex);
        received.push_back(text);
      }
      arrived.notify_all();
      if (!cmd.is_object() || !cmd.contains("id") || !cmd["id"].is_number_unsigned()) continue;
      const auto id = cmd["id"].get<std::uint64_t>();
      const std::string method = cmd.value("method", std::string());
      auto action = action_for(method).value_or(Action::reply(json::object()));
      asio::co_spawn(ioc, respond(c, id, std::move(action)), asio::detached);
    }
    c->closed = true;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
      if (ec) co_return;
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }

  void to_all(Out out) {
    asio::post(ioc, [this, out = std::move(out)] {
      for (auto& w : conns)
        if (auto c = w.lock()) enqueue(c, out);
    });
  }
};

FakeDevTools::Action FakeDevTools::Action::reply(json result) {
  Action a;
  a.result = std::move(result);
  return a;
}
FakeDevTools::Action FakeDevTools::Action::error(std::int64_t code, std::string message) {
  Action a;
  a.kind = Kind::error;
  a.code = code;
  a.message = std::move(message);
  return a;
}
FakeDevTools::Action FakeDevTools::Action::raw(std::string text, bool binary) {
  Action a;
  a.kind = Kind::raw;
  a.text = std::move(text);
  a.binary = binary;
  return a;
}
FakeDevTools::Action FakeDevTools::Action::close() {
  Action a;
  a.kind = Kind::close;
  return a;
}
FakeDevTools::Action FakeDevTools::Action::silent() {
  Action a;
  a.kind = Kind::silent;
  return a;
}
FakeDevTools::Action FakeDevTools::Action::after(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}
FakeDevTools::Action FakeDevTools::Action::with_events(std::vector<json> evs) && {
  events = std::move(evs);
  return std::move(*this);
}

FakeDevTools::FakeDevTools() : s_(std::make_shared<State>()) {
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  s_->acceptor.open(at.protocol());
  s_->acceptor.bind(at);
  s_->acceptor.listen();
  s_->port = s_->acceptor.local_endpoint().port();
  asio::co_spawn(s_->ioc, s_->accept_loop(), asio::detached);
  s_->thread = std::thread([s = s_.get()] { s->ioc.run(); });
}

FakeDevTools::~FakeDevTools() {
  s_->ioc.stop();
  if (s_->thread.joinable()) s_->thread.join();
}

std::string FakeDevTools::endpoint() const {
  return "ws://127.0.0.1:" + std::to_string(s_->port) + "/devtools/browser/fake";
}
std::uint16_t FakeDevTools::port() const { return s_->port; }

void FakeDevTools::on(std::string method, Action action) {
  std::lock_guard lock(s_->mutex);
  s_->script.insert_or_assign(std::move(method), std::move(action));
}

std::vector<std::string> FakeDevTools::commands() const {
  std::lock_guard lock(s_->mutex);
  return s_->received;
}

bool FakeDevTools::wait_commands(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(s_->mutex);
  return s_->arrived.wait_for(lock, limit, [&] { return s_->received.size() >= n; });
}

std::vector<std::string> FakeDevTools::origin_headers() const {
  std::lock_guard lock(s_->mutex);
  return s_->origins;
}

std::size_t FakeDevTools::connections() const { return s_->accepted.load(); }
std::size_t FakeDevTools::pongs() const { return s_->pongs.load(); }

void FakeDevTools::send_text(std::string text) { s_->to_all({Out::Kind::text, std::move(text)}); }
void FakeDevTools::send_binary(std::string bytes) { s_->to_all({Out::Kind::binary, std::move(bytes)}); }
void FakeDevTools::send_ping(std::string payload) { s_->to_all({Out::Kind::ping, std::move(payload)}); }
void FakeDevTools::close_all() { s_->to_all({Out::Kind::close, {}}); }

}  // namespace tarn_test

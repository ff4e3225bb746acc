/*
 * Serves HTTP from a background thread, out of pages held in memory, handler functions and files
 * below a root directory. accept_loop() spawns one session() per connection, which notes each
 * request's target and then looks for a hung path, a route, a page and a file, in that order,
 * before it answers 404. Callers fill the tables from their own threads under the mutex, and the
 * lookups copy entries out, so the lock isn't held while a reply is sent.
 */
#include "tarn_test/http_server.hpp"

#include "tarn_core/async/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace tarn_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
using tarn_core::async::as_tuple;

struct Page {
  std::string body;
  std::string type;
  // When set, a GET is answered in pieces by send_paced().
  std::optional<Pace> pace;
};

// Compares extensions exactly as written, so "a.HTML" is served as plain text.
std::string type_of(const std::filesystem::path& p) {
  const auto ext = p.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  return "text/plain; charset=utf-8";
}
}  // namespace

std::filesystem::path fixtures_dir() { return TARN_TEST_FIXTURES; }

struct HttpServer::State {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::string address;
  std::filesystem::path root;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, Page> pages;  // guarded by mutex
  std::map<std::string, HttpHandler> routes;  // guarded by mutex
  std::vector<std::string> seen;      // guarded by mutex: every request's target
  std::set<std::string> hung;         // guarded by mutex: paths never answered
  // Replies whose sending was tried, including failed writes. Requests for hung paths are in seen
  // but don't count here.
  std::atomic<std::size_t> answered{0};
  std::atomic<std::size_t> holding{0};  // connections of hung paths still open

  // The query doesn't matter for the match: "/a?x=1" is looked up as "/a". Without a '?', find()
  // gives npos and substr() keeps the whole target.
  bool hangs(std::string_view target) {
    const std::string path(target.substr(0, target.find('?')));
    std::lock_guard lock(mutex);
    return hung.contains(path);
  }

  // Reads whatever comes until the peer closes the connection.
  asio::awaitable<void> until_closed(tcp::socket& socket) {
    char scrap[512];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(scrap), as_tuple);
      if (ec) co_return;
    }
  }

  // A page in memory hides a file of the same path. nullopt becomes a 404 in session().
  std::optional<Page> find(std::string_view target) {
    const std::string path(target.substr(0, target.find('?')));
    {
      std::lock_guard lock(mutex);
      if (auto it = pages.find(path); it != pages.end()) return it->second;
    }
    if (path.empty() || path.front() != '/' || path.find("..") != std::string::npos) return std::nullopt;
    const auto file = root / path.substr(1);
    std::error_code ec;
    // With the error_code overload, a missing or unreadable path is just not found; the other
    // overload could throw out of the coroutine.
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    // The file is read anew for each request, so a test can change it while the server runs.
    std::ifstream in(file, std::ios::binary);
    return Page{std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), type_of(file),
                std::nullopt};
  }

  // Returns a copy, so that the handler runs without the mutex and may itself call page() or
  // route() without a deadlock.
  std::optional<HttpHandler> route_of(std::string_view target) {
    const std::string path(target.substr(0, target.find('?')));
    std::lock_guard lock(mutex);
    if (auto it = routes.find(path); it != routes.end()) return it->second;
    return std::nullopt;
  }

  // Suspends only this connection while the thread serves others. False means the wait was broken
  // off, and the caller then gives up the connection.
  asio::awaitable<bool> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return true;
    asio::steady_timer timer(ioc, d);
    auto [ec] = co_await timer.async_wait(as_tuple);
    co_return !ec;
  }

  // The whole reply written by hand, so it can leave in pieces.
  asio::awaitable<bool> send_paced(tcp::socket& socket, http::response<http::string_body>& res, const Pace& pace) {
    if (!co_await pause(pace.hold)) co_return false;
    // Without this a browser could take a repeated request from its cache, with no pacing at all.
    res.set(http::field::cache_control, "no-store");
    // Sets Content-Length, so it has to come before the header is printed below.
    res.prepare_payload();
    std::string text;
    {
      std::ostringstream head;
      head << res.base();
      text = head.str();
    }
    const std::size_t header_size = text.size();
    text += res.body();
    const std::size_t body = text.size() - header_size;
    // Zero pieces count as one, which also keeps the division below valid.
    const std::size_t pieces = std::max<std::size_t>(pace.pieces, 1);
    // Rounded up so that the pieces cover the body: 10 bytes in 4 pieces give a step of 3 and ends
    // at 3, 6, 9 and 10. The header leaves with the first piece. A body shorter than the number of
    // pieces takes fewer writes, and an empty one takes a single write.
    const std::size_t step = (body + pieces - 1) / pieces;
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces && at < text.size(); ++i) {
      if (i > 0 && !co_await pause(pace.gap)) co_return false;
      const std::size_t end = i + 1 == pieces ? text.size() : std::min(text.size(), header_size + (i + 1) * step);
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text.data() + at, end - at), as_tuple);
      if (ec) co_return false;
      at = end;
    }
    co_return true;
  }

  // Handles the requests of one connection one after another. The coroutine owns the socket, so
  // each co_return closes the connection.
  asio::awaitable<void> session(tcp::socket socket) {
    // Lives as long as the connection, because a read may already have taken in the beginning of
    // the next request.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [rec, rn] = co_await http::async_read(socket, buffer, req, as_tuple);
      if (rec) co_return;
      {
        std::lock_guard lock(mutex);
        // Noted before any answer, with the query. Once a client has its reply, the target is
        // therefore visible in targets().
        seen.emplace_back(req.target());
      }
      // Tested first, so hang() wins over a route or page of the same path. The connection counts
      // in holding until the client gives up, and no byte is ever sent.
      if (hangs(req.target())) {
        ++holding;
        co_await until_closed(socket);
        --holding;
        co_return;
      }
      http::response<http::string_body> res;
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      if (auto handler = route_of(req.target())) {
        HttpRequest asked{std::string(req.method_string()), std::string(req.target()),
                          std::string(req[http::field::cookie]), req.body()};
        // Runs on the server's only thread, so a handler that blocks stops all connections. To
        // delay an answer, reply.hold suspends just this one.
        HttpReply reply = (*handler)(asked);
        if (!co_await pause(reply.hold)) co_return;
        res.result(reply.status);
        res.set(http::field::content_type, reply.content_type);
        // Inserting keeps repeated names apart, as several Set-Cookie headers need; set() would
        // leave only the last.
        for (auto& [name, value] : reply.headers) res.insert(name, value);
        res.body() = std::move(reply.body);
        res.prepare_payload();
        // Must follow prepare_payload(): a HEAD reply then announces the length of the full body
        // but carries none of it.
        if (req.method() == http::verb::head) res.body().clear();
        auto [wec, wn] = co_await http::async_write(socket, res, as_tuple);
        ++answered;
        if (wec || !res.keep_alive()) co_return;
        continue;
      }
      // Methods other than GET and HEAD are answered only by routes; here they end as 404.
      auto page = (req.method() == http::verb::get || req.method() == http::verb::head) ? find(req.target())
                                                                                        : std::nullopt;
      // A HEAD request for a paced page has no body to spread out and takes the plain path below.
      if (page && page->pace && req.method() == http::verb::get) {
        res.result(http::status::ok);
        res.set(http::field::content_type, page->type);
        res.body() = std::move(page->body);
        const bool sent = co_await send_paced(socket, res, *page->pace);
        ++answered;
        if (!sent || !res.keep_alive()) co_return;
        continue;
      }
      if (page) {
        res.result(http::status::ok);
        res.set(http::field::content_type, page->type);
        res.body() = std::move(page->body);
      } else {
        res.result(http::status::not_found);
        res.set(http::field::content_type, "text/plain");
        res.body() = "not found";
      }
      res.prepare_payload();
      if (req.method() == http::verb::head) res.body().clear();
      auto [wec, wn] = co_await http::async_write(socket, res, as_tuple);
      ++answered;
      if (wec || !res.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
      if (ec) co_return;
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }
};

// Opening, binding and listening throw on failure. The thread starts last, so a constructor that
// throws leaves none behind, and the accept loop is spawned before it because run() would return
// at once without work.
HttpServer::HttpServer(std::filesystem::path root, std::uint16_t port, std::string address)
    : s_(std::make_shared<State>()) {
  s_->root = std::move(root);
  s_->address = std::move(address);
  const tcp::endpoint at(asio::ip::make_address(s_->address), port);
  s_->acceptor.open(at.protocol());
  // A port given is one that just served another test server, maybe.
  if (port != 0) s_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  s_->acceptor.bind(at);
  s_->acceptor.listen();
  // For port 0 the system picks a free port, and this reads back which one. The socket is already
  // listening, so clients may connect as soon as the constructor returns.
  s_->port = s_->acceptor.local_endpoint().port();
  asio::co_spawn(s_->ioc, s_->accept_loop(), asio::detached);
  s_->thread = std::thread([s = s_.get()] { s->ioc.run(); });
}

// Stops the loop without waiting for open requests, then joins, since the thread uses the state
// through a raw pointer.
HttpServer::~HttpServer() {
  s_->ioc.stop();
  if (s_->thread.joinable()) s_->thread.join();
}

// Appends the path unchanged, so it has to bring its own leading slash.
std::string HttpServer::url(std::string_view path) const {
  return "http://" + s_->address + ":" + std::to_string(s_->port) + std::string(path);
}
std::uint16_t HttpServer::port() const { return s_->port; }

// Replaces an earlier page of the same path, a paced one too. Replies already being sent keep
// their own copy.
void HttpServer::page(std::string path, std::string body, std::string content_type) {
  std::lock_guard lock(s_->mutex);
  s_->pages.insert_or_assign(std::move(path), Page{std::move(body), std::move(content_type), std::nullopt});
}

void HttpServer::route(std::string path, HttpHandler handler) {
  std::lock_guard lock(s_->mutex);
  s_->routes.insert_or_assign(std::move(path), std::move(handler));
}

void HttpServer::page(std::string path, std::string body, Pace pace, std::string content_type) {
  std::lock_guard lock(s_->mutex);
  s_->pages.insert_or_assign(std::move(path), Page{std::move(body), std::move(content_type), pace});
}

void HttpServer::hang(std::string path) {
  std::lock_guard lock(s_->mutex);
  s_->hung.insert(std::move(path));
}

std::size_t HttpServer::hanging() const { return s_->holding.load(); }

// Counts answers, not arrivals; received() has the arrivals.
std::size_t HttpServer::requests() const { return s_->answered.load(); }

// Gives the targets from index from on. Taking received() first and passing it here later yields
// just the requests made in between. An index at or past the end gives an empty list instead of an
// invalid range.
std::vector<std::string> HttpServer::targets(std::size_t from) const {
  std::lock_guard lock(s_->mutex);
  if (from >= s_->seen.size()) return {};
  return std::vector<std::string>(s_->seen.begin() + static_cast<std::ptrdiff_t>(from), s_->seen.end());
}

std::size_t HttpServer::received() const {
  std::lock_guard lock(s_->mutex);
  return s_->seen.size();
}

}  // namespace tarn_test

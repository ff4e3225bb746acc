#pragma once
// A loopback HTTP server for the pages a test browser loads, on a thread of
// its own. It serves the files of a fixture directory and pages a test adds.
//
//   tarn_test::HttpServer http;                    // the shared fixtures
//   http.page("/hello", "<title>hi</title>");      // one made up on the spot
//   navigate(http.url("/title.html"));
//   http.page("/slow", big_html, {.hold = 300ms, .pieces = 8, .gap = 60ms});
//
// Pages and files answer GET and HEAD; a route answers any method as its
// handler says (a form's POST, a redirect with a cookie, an error status).
// Anything unknown is a 404. Paths with ".." are refused. A path given to
// `hang` is never answered, and `hanging()` says how many such connections
// the browser still holds open.
//
//   http.route("/login", [](const tarn_test::HttpRequest& r) {
//     return tarn_test::HttpReply{.status = 302, .headers = {{"Location", "/home"}}};
//   });
// A paced page is never cached by the browser, so going back to it or
// reloading it is slow again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn_test {

// test-support/fixtures in the source tree.
std::filesystem::path fixtures_dir();

// How a page's reply goes out: nothing at all for `hold`, then the headers
// and the body in `pieces` parts, `gap` apart. Other requests are served
// meanwhile.
struct Pace {
  std::chrono::milliseconds hold{0};
  std::size_t pieces = 1;
  std::chrono::milliseconds gap{0};
};

// One request as a route's handler sees it.
struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query
  std::string cookie;  // the Cookie header, empty when none
  std::string body;
};

// A route's answer: sent as it is after `hold`, other requests served
// meanwhile.
struct HttpReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  std::chrono::milliseconds hold{0};
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

class HttpServer {
 public:
  // On `port` when given (one a test found free), else on any free one;
  // at another loopback address than 127.0.0.1 when given, which a browser
  // takes for another site.
  explicit HttpServer(std::filesystem::path root = fixtures_dir(), std::uint16_t port = 0,
                      std::string address = "127.0.0.1");
  ~HttpServer();  // stops serving and joins the thread
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://{address}:{port}{path}"
  std::string url(std::string_view path) const;
  std::uint16_t port() const;

  // Serves `body` at `path` (which starts with "/"), ahead of the files.
  void page(std::string path, std::string body, std::string content_type = "text/html; charset=utf-8");
  // The same, its reply paced.
  void page(std::string path, std::string body, Pace pace, std::string content_type = "text/html; charset=utf-8");

  // Answers every request for `path` (its query aside) by `handler`, which
  // runs on the server's thread; ahead of pages and files.
  void route(std::string path, HttpHandler handler);

  // Never answers a request for `path` (its query aside), as a server that
  // accepts the connection and then hangs; the connection stays open until
  // the browser closes it. Ahead of routes, pages and files.
  void hang(std::string path);
  // Connections held so by `hang` that the browser has not closed yet.
  std::size_t hanging() const;

  // Requests answered so far.
  std::size_t requests() const;

  // The request targets (path and query) received so far, in order; a
  // page that must show it still runs calls the server on a timer, and
  // `targets(from)` are those since a count taken earlier.
  std::vector<std::string> targets(std::size_t from = 0) const;
  std::size_t received() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tarn_test

// The probe against a small WebSocket server that plays the daemon's side
// of the conversation from a script.

#include "tarn/probe/ws_probe.hpp"

#include <cstdio>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "tarn_proto/frame.hpp"
#include "tarn_proto/messages.hpp"
#include "tarn_proto/printed.hpp"

namespace tarn {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace sm = tarn_proto::server_msg;
using asio::ip::tcp;

// One accepted connection, as the script sees it. Blocking calls: the
// server runs in a thread of its own.
class Peer {
 public:
  explicit Peer(tcp::socket s) : ws_(std::move(s)) {}

  // Reads the upgrade request itself and then hands it to the WebSocket layer, so the headers the
  // probe sent stay in `req` for the tests. A client waits for the reply before it sends frames,
  // so `buf` holds nothing that would be lost.
  bool accept(http::request<http::string_body>& req) {
    beast::flat_buffer buf;
    beast::error_code ec;
    http::read(ws_.next_layer(), buf, req, ec);
    if (!ec) ws_.accept(req, ec);
    return !ec;
  }
  void send(const tarn_proto::ServerMsg& msg) { send_text(tarn_proto::to_json(msg)); }
  void send_text(const std::string& text) {
    // Write errors are dropped: the probe may have left already, and an exception escaping the
    // server thread would end the whole test program.
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
  }
  void send_binary(const std::string& bytes) {
    beast::error_code ec;
    // The text or binary mode stays on the stream until it is changed, so both senders set it
    // before each write.
    ws_.binary(true);
    ws_.write(asio::buffer(bytes), ec);
  }
  // Reads `n` text messages into `got`, fewer when the connection ends.
  void read(std::vector<std::string>& got, int n) {
    for (int i = 0; i < n; ++i) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) return;
      got.push_back(beast::buffers_to_string(buf.data()));
    }
  }
  void close() {
    // Sends a close message and waits for the other side's, so the probe sees an orderly end of
    // the conversation.
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  // Ends the TCP connection without a close message.
  void drop() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }
  // Resets the TCP connection, which the other side reads as an error.
  void reset() {
    beast::error_code ec;
    // Lingering for zero seconds makes the close below send a reset instead of the ordinary end of
    // stream that `drop` gives.
    ws_.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
    ws_.next_layer().close(ec);
  }

 private:
  websocket::stream<tcp::socket> ws_;
};

// Listens on a free local port and runs `script` on the first connection in
// a thread of its own, recording the handshake request and what it read.
class FakeDaemonWs {
 public:
  using Script = std::function<void(Peer&, std::vector<std::string>& got)>;

  // Port 0 lets the system pick a free one. The acceptor listens as soon as it is constructed, so
  // a probe may connect before the thread gets to its accept. `addr_` reads the port back from
  // `acceptor_` and so has to be declared after it.
  explicit FakeDaemonWs(Script script)
      : acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        addr_("127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port())) {
    thread_ = std::thread([this, script = std::move(script)] {
      beast::error_code ec;
      tcp::socket s(ctx_);
      // Blocks until somebody connects. A test therefore runs the probe before it asks for
      // `request()` or `got()`, or lets the daemon go out of scope: all of these join this thread.
      acceptor_.accept(s, ec);
      if (ec) return;
      Peer peer(std::move(s));
      if (peer.accept(req_)) script(peer, got_);
    });
  }
  ~FakeDaemonWs() { join(); }

  const std::string& addr() const { return addr_; }
  // What the server saw; waits until the script is done.
  const http::request<http::string_body>& request() {
    join();
    return req_;
  }
  const std::vector<std::string>& got() {
    join();
    return got_;
  }

 private:
  void join() {
    // `request()`, `got()` and the destructor may each get here; after the first join the others
    // find nothing to wait for.
    if (thread_.joinable()) thread_.join();
  }

  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  std::string addr_;
  // Declared before `req_` and `got_` but started in the constructor's body, when all members
  // exist; the destructor joins it before they are destroyed.
  std::thread thread_;
  http::request<http::string_body> req_;  // written by the thread, read after join
  std::vector<std::string> got_;          // likewise
};

struct ProbeRun {
  tarn_proto::Result<void> result;
  std::string out;
};

// Runs the probe in the caller's thread, with a temporary file as its output, and returns once it
// has ended. The rewind is also what the C library asks for between writing a stream and reading
// it.
ProbeRun probe(const std::string& addr, std::uint64_t timeout, std::uint64_t resizes) {
  std::FILE* f = std::tmpfile();
  ProbeRun r{ws_probe_to(cli::cmd::WsProbe{"surface:1", addr, timeout, resizes}, f), {}};
  std::rewind(f);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) r.out.append(buf, n);
  std::fclose(f);
  return r;
}

// Splits at line feeds and fails the test on an unfinished last line: "a\nb" gives just "a", with
// `start` at 2 and a size of 3. Empty output gives no lines and passes.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  EXPECT_EQ(start, out.size()) << "output ends without a line feed";
  return lines;
}

tarn_proto::Surface terminal(std::string id, std::uint16_t cols, std::uint16_t rows) {
  return {std::move(id), "sh", tarn_proto::surface_kind::Terminal{"%1", cols, rows}};
}

// One workspace with one pane holding `surfaces`, in order.
tarn_proto::ServerMsg tree_msg(std::vector<tarn_proto::Surface> surfaces) {
  tarn_proto::Tree tree;
  tree.host = "box";
  tarn_proto::Workspace ws;
  ws.id = "workspace:1";
  // The layout refers to the pane by its id, so this must match the id in `panes` below.
  ws.layout = tarn_proto::layout::Pane{"pane:1"};
  ws.panes.push_back(tarn_proto::Pane{"pane:1", std::move(surfaces), std::nullopt});
  tree.workspaces.push_back(std::move(ws));
  return sm::Tree{std::move(tree)};
}

std::string term_output(const std::string& surface, const std::string& data) {
  // The encoder's result is dereferenced unchecked, so the arguments must be ones it accepts.
  return *tarn_proto::frame::encode(tarn_proto::frame::TermOutput{surface, data});
}

TEST(WsProbe, ReportsWhatTheDaemonSendsAndSendsItsInput) {
  const tarn_proto::ServerMsg notification =
      sm::Notification{tarn_proto::Notification{"n1-1", "Done", {}, "body", {}, {}, 1, false}};
  // 41 bytes: 22 for the echoed command, 17 for its result and 2 for the prompt. The marker line
  // is expected to end in `$`, without the prompt's trailing space.
  const std::string echo = "echo WS_PROBE_MARKER\r\nWS_PROBE_MARKER\r\n$ ";
  // The script holds `echo` and `notification` by reference from another thread. Both are declared
  // before the daemon, so they outlive the join in its destructor.
  FakeDaemonWs daemon([&](Peer& peer, std::vector<std::string>& got) {
    peer.send(sm::Welcome{1, "0.1.0", "box"});
    // A browser surface that carries the same id is passed over.
    tarn_proto::Surface browser{"surface:1", "page", tarn_proto::surface_kind::Browser{"about:blank"}};
    peer.send(tree_msg({browser, terminal("surface:1", 80, 24)}));
    peer.read(got, 2);  // hello, subscribe
    // 7 bytes for "hello\r\n", 2 for the é and 2 for the combining accent make the 11 reported.
    // The preview escapes the control characters and the accent standing by itself, and shows the
    // é as it is.
    peer.send(sm::TermSnapshot{"surface:1", 80, 24, "hello\r\n\xC3\xA9\xCC\x81"});
    peer.read(got, 4);  // term_input, three resizes
    peer.send_binary(term_output("surface:1", echo));
    // Another surface's output gets no line of its own, but its 5 bytes count: 41 + 5 = 46 in the
    // summary.
    peer.send_binary(term_output("surface:9", "other"));
    peer.send_binary(*tarn_proto::frame::encode(tarn_proto::frame::BrowserFrame{"surface:2", 1, 2, 2, "jpg"}));
    // This message and the two texts after it leave no line in the output, and the probe must go
    // on to read the tree behind them.
    peer.send_binary("\x07");
    peer.send_text(R"({"type":"nope"})");
    peer.send_text("not json");
    peer.send(tree_msg({terminal("surface:1", 100, 30)}));
    // A tree without the probed surface prints nothing, yet it is counted: two tree lines, but
    // `tree_msgs=3`.
    peer.send(tree_msg({terminal("surface:2", 100, 30)}));
    peer.send(notification);
    // The preview stops at 200 characters while the byte count stays 250. A second snapshot must
    // not set off the input again, which the exact list of received messages below checks.
    peer.send(sm::TermSnapshot{"surface:1", 100, 30, std::string(250, 'x')});
    peer.send(sm::TermExited{"surface:7"});
    peer.read(got, 1);  // nothing more comes: the probe just drops the connection
  });

  const ProbeRun run = probe(daemon.addr(), 30, 3);
  ASSERT_TRUE(run.result) << run.result.error().full();
  const std::vector<std::string> expected = {
      "subscribed to surface:1",
      "welcome host=box",
      "tree: surface:1 is 80x24",
      R"(term_snapshot surface:1 80x24 (11 bytes) preview="hello\r\né\u{301}")",
      "sent term_input + 3 term_resize",
      R"(term_output[surface:1] contains marker: "echo WS_PROBE_MARKER\r\nWS_PROBE_MARKER\r\n$")",
      "tree: surface:1 is 100x30",
      "server: " + tarn_proto::print(notification),
      "term_snapshot surface:1 100x30 (250 bytes) preview=\"" + std::string(200, 'x') + "\"",
      "term_exited surface:7",
      "probe summary: snapshot=true input_sent=true output_bytes=" + std::to_string(echo.size() + 5) +
          " tree_msgs=3",
  };
  EXPECT_EQ(lines_of(run.out), expected);
  // Three resizes go from 100 columns up by one each, to 102.
  EXPECT_EQ(daemon.got(), (std::vector<std::string>{
                              R"({"type":"hello","protocol_version":1,"client_name":"tarn-ws-probe"})",
                              R"({"type":"subscribe","surface":"surface:1"})",
                              R"({"type":"term_input","surface":"surface:1","data":"echo WS_PROBE_MARKER\r"})",
                              R"({"type":"term_resize","surface":"surface:1","cols":100,"rows":30})",
                              R"({"type":"term_resize","surface":"surface:1","cols":101,"rows":30})",
                              R"({"type":"term_resize","surface":"surface:1","cols":102,"rows":30})",
                          }));
  EXPECT_EQ(daemon.request().count(http::field::origin), 0u);
  EXPECT_EQ(daemon.request().target(), "/");
  EXPECT_EQ(daemon.request()[http::field::host], daemon.addr());
}

TEST(WsProbe, ZeroResizesStillSendsOneAndACloseEndsThePhase) {
  FakeDaemonWs daemon([](Peer& peer, std::vector<std::string>& got) {
    peer.read(got, 2);
    // Even an empty snapshot sets off the input.
    peer.send(sm::TermSnapshot{"surface:1", 80, 24, ""});
    // The input and the one resize. Were the resize not sent, this would wait until the probe
    // left, and the size check below would fail.
    peer.read(got, 2);
    peer.close();
  });
  const ProbeRun run = probe(daemon.addr(), 30, 0);
  ASSERT_TRUE(run.result) << run.result.error().full();
  EXPECT_EQ(lines_of(run.out), (std::vector<std::string>{
                                   "subscribed to surface:1",
                                   R"(term_snapshot surface:1 80x24 (0 bytes) preview="")",
                                   "sent term_input + 0 term_resize",
                                   "probe summary: snapshot=true input_sent=true output_bytes=0 tree_msgs=0",
                               }));
  ASSERT_EQ(daemon.got().size(), 4u);
  EXPECT_EQ(daemon.got()[3], R"({"type":"term_resize","surface":"surface:1","cols":100,"rows":30})");
}

TEST(WsProbe, TheDeadlineEndsAQuietPhase) {
  FakeDaemonWs daemon([](Peer& peer, std::vector<std::string>& got) {
    peer.send(sm::Welcome{1, "0.1.0", "box"});
    // The third message does not come. Waiting for it keeps the connection open; if the script
    // returned here, the closed connection would end the phase before the deadline could.
    peer.read(got, 3);  // hello, subscribe, then until the probe leaves
  });
  const ProbeRun run = probe(daemon.addr(), 1, 1);
  ASSERT_TRUE(run.result) << run.result.error().full();
  EXPECT_EQ(run.out,
            "subscribed to surface:1\n"
            "welcome host=box\n"
            "probe summary: snapshot=false input_sent=false output_bytes=0 tree_msgs=0\n");
}

TEST(WsProbe, AStreamThatEndsIsQuietAndABrokenOneIsReported) {
  {
    FakeDaemonWs daemon([](Peer& peer, std::vector<std::string>& got) {
      // Both messages are read first because closing a socket with unread data can send a reset,
      // which is the case the second block tests.
      peer.read(got, 2);
      peer.drop();
    });
    const ProbeRun run = probe(daemon.addr(), 30, 1);
    ASSERT_TRUE(run.result) << run.result.error().full();
    EXPECT_EQ(lines_of(run.out), (std::vector<std::string>{
                                     "subscribed to surface:1",
                                     "probe summary: snapshot=false input_sent=false output_bytes=0 tree_msgs=0",
                                 }));
  }
  {
    FakeDaemonWs daemon([](Peer& peer, std::vector<std::string>& got) {
      peer.read(got, 2);
      peer.reset();
    });
    const ProbeRun run = probe(daemon.addr(), 30, 1);
    ASSERT_TRUE(run.result) << run.result.error().full();
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    // The rest of the line is the system's own wording, so just the prefix is compared. The run
    // itself still succeeds and prints its summary.
    EXPECT_TRUE(lines[1].starts_with("ws error: ")) << lines[1];
    EXPECT_EQ(lines[2], "probe summary: snapshot=false input_sent=false output_bytes=0 tree_msgs=0");
  }
}

TEST(WsProbe, ZeroTimeoutReadsNothing) {
  FakeDaemonWs daemon([](Peer& peer, std::vector<std::string>& got) {
    // Sent without waiting for the probe's hello, yet no welcome line may appear: with no time
    // left the probe goes straight to its summary.
    peer.send(sm::Welcome{1, "0.1.0", "box"});
    peer.read(got, 3);
  });
  const ProbeRun run = probe(daemon.addr(), 0, 1);
  ASSERT_TRUE(run.result) << run.result.error().full();
  EXPECT_EQ(run.out,
            "subscribed to surface:1\n"
            "probe summary: snapshot=false input_sent=false output_bytes=0 tree_msgs=0\n");
}

TEST(WsProbe, NothingListeningIsAConnectError) {
  std::string addr;
  {
    // Borrows a free port to learn its number and gives it back at the end of the block, so a
    // connection to it is refused.
    asio::io_context ctx;
    tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    addr = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  for (const std::string& bad : {addr, std::string("no-port-here")}) {
    const ProbeRun run = probe(bad, 1, 1);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), "connecting to ws://" + bad);
    EXPECT_EQ(run.result.error().causes().size(), 1u);
    // "subscribed to" may not be printed before there is a connection.
    EXPECT_EQ(run.out, "");
  }
}

// The probe reaches the daemon by its IP address or by "localhost"; other
// names are not looked up (the executable is linked statically), and the
// error says so.
TEST(WsProbe, TakesAnIpAddressOrLocalhost) {
  for (const std::string host : {"127.0.0.1", "localhost", "LocalHost"}) {
    // Closed by this end once both arrived: a probe that ends at once could
    // reset the connection before the second is read here.
    FakeDaemonWs daemon([](Peer& peer, std::vector<std::string>& got) {
      peer.send(sm::Welcome{1, "0.1.0", "box"});
      peer.read(got, 2);
      peer.close();
    });
    const std::string addr = host + daemon.addr().substr(daemon.addr().rfind(':'));
    const ProbeRun run = probe(addr, 30, 1);
    ASSERT_TRUE(run.result) << addr << ": " << run.result.error().full();
    EXPECT_EQ(daemon.got().size(), 2u) << addr;  // hello, subscribe
  }
  struct Refused {
    std::string addr, why;
  };
  const Refused refused[] = {
      {"tarn-test-host.invalid:7878",
       "not an IP address: tarn-test-host.invalid (host names other than localhost are not looked up)"},
      {"127.0.0.1:http", "invalid port http"},
      {"127.0.0.1:70000", "invalid port 70000"},
  };
  for (const auto& r : refused) {
    const ProbeRun run = probe(r.addr, 1, 1);
    ASSERT_FALSE(run.result) << r.addr;
    // The full text is the message, a colon and the cause, with the address repeated just as it
    // was given.
    EXPECT_EQ(run.result.error().full(), "connecting to ws://" + r.addr + ": " + r.why);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace tarn

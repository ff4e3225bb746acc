// The running daemon through its two sockets: framing on the control
// socket, the WebSocket's first messages, terminal subscriptions, output
// frames, pausing, windows closed by tmux and queue overflow.

#include "daemon/test_util.hpp"

#include "tarn_proto/frame.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

using namespace tarn_core;
using namespace std::chrono_literals;
using tarn_test::InProcessDaemon;
using tarn_test::WatchedTerminal;
using tarn_test::UnixClient;
using tarn_test::WsClient;
using tarn_test::Term;
using nlohmann::json;

namespace {

// Reads the set under its coroutine lock, so the question is put as a task and the test thread
// blocks for the answer. The lambda is a temporary that captures by reference. It lives until the
// full expression ends, and block_on returns before that, so the coroutine's captures stay valid.
bool pane_paused(InProcessDaemon& d, const std::string& pane) {
  return d.rt().block_on([&]() -> async::Task<bool> {
    auto set = co_await d.inner().paused.lock();
    co_return set->contains(pane);
  }());
}

// Leaves history out altogether when none is given, rather than sending null, so tests can
// exercise a subscribe message without that field.
json subscribe(const std::string& surface, std::optional<int> history = {}) {
  json j = {{"type", "subscribe"}, {"surface", surface}};
  if (history) j["history"] = *history;
  return j;
}

// Output frames for the surface, concatenated, until `text` shows up.
std::optional<std::string> output_until(WsClient& ws, const std::string& surface, const std::string& text,
                                        std::string seen = {}) {
  // Text messages, frames that do not decode and frames of other surfaces are passed over without
  // ending the wait. Collecting into seen finds a text split over two frames, and a caller that
  // has already read part of the output passes it in as the starting value. The result runs to the
  // end of the frame that completed the match, so it may hold more than the text.
  auto m = ws.read_until([&](const WsClient::Msg& m) {
    if (m.text) return false;
    auto f = tarn_proto::frame::decode(m.data);
    if (!f) return false;
    auto* out = std::get_if<tarn_proto::frame::TermOutput>(&*f);
    if (!out || out->surface != surface) return false;
    seen += out->data;
    return seen.find(text) != std::string::npos;
  });
  // What was collected so far is not handed back here; a caller that wants it for a failure
  // message has to keep its own copy.
  if (!m) return std::nullopt;
  return seen;
}

TEST(DaemonUnixSocket, FramingAndOrder) {
  InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  UnixClient c(d.socket_path());
  ASSERT_TRUE(c.ok());
  // Two blank lines, one empty and one of spaces and a tab. They get no reply, which shows below
  // because the first line read back already belongs to id 1.
  c.send("\n \t \n");
  // Spaces around the request and a carriage return before the line feed must not disturb parsing.
  c.send("  {\"id\":1,\"method\":\"system.ping\"}  \r\n");
  // The n could begin null, so the parser gives up at the second character, hence column 2 in the
  // expected message.
  c.send("nope\n");
  // A complete request followed by a second value on the same line is refused as a whole: the
  // reply carries id 0, not the 7 that stood in the first object.
  c.send("{\"id\":7,\"method\":\"system.ping\"} {}\n");
  // The object is 24 characters long, and the lack of an id is noticed at its closing brace, hence
  // column 24 in the reply.
  c.send("{\"method\":\"system.ping\"}\n");
  // Here the id is readable, so the error goes out under id 3. The array in params does not turn
  // it into a parse error: the unknown method is what gets reported.
  c.send("{\"id\":3,\"method\":\"no.such\",\"params\":[1]}\n");
  c.send("{\"id\":4,\"method\":\"system.ping\"}");  // no line feed, then the end
  c.close_sending();
  // Replies to lines that cannot be read as a request share this beginning. Their id is 0 because
  // there is no usable id to answer under.
  const std::string bad = R"({"id":0,"error":{"code":"invalid_params","message":"bad request JSON: )";
  EXPECT_EQ(c.line(), R"({"id":1,"result":{"pong":true}})");
  EXPECT_EQ(c.line(), bad + R"(expected ident at line 1 column 2"}})");
  auto two = c.line();
  ASSERT_TRUE(two);
  // Just the beginning is compared, so the parser's wording for trailing text can change without
  // failing the test.
  EXPECT_TRUE(two->starts_with(bad)) << *two;
  auto no_id = c.line();
  ASSERT_TRUE(no_id);
  EXPECT_EQ(*no_id, bad + R"(missing field `id` at line 1 column 24"}})");
  EXPECT_EQ(c.line(), R"({"id":3,"error":{"code":"unknown_method","message":"unknown method: no.such"}})");
  EXPECT_EQ(c.line(), R"({"id":4,"result":{"pong":true}})");
  EXPECT_TRUE(c.closed());
}

// A line that is not UTF-8 is answered like any unreadable line, saying
// where it breaks, and the requests written behind it are served.
TEST(DaemonUnixSocket, ALineThatIsNotUtf8IsAnsweredAndTheNextIsServed) {
  InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  UnixClient c(d.socket_path());
  ASSERT_TRUE(c.ok());
  // The offset is counted from zero: 8 bytes up to the first comma, 23 for the method with its
  // comma, 9 for the params key and 6 up to the opening quote of t's value put the bad byte at 46.
  c.send("{\"id\":1,\"method\":\"system.ping\",\"params\":{\"t\":\"\xff\"}}\n");
  // Three requests in one write, with the bad one in the middle. Its offset counts from the start
  // of its own line, not of the write: 8 bytes, then 9 for the method key and 1 for the quote give
  // 18.
  c.send("{\"id\":2,\"method\":\"system.ping\"}\n{\"id\":3,\"method\":\"\xff\"}\n{\"id\":4,\"method\":\"system.ping\"}\n");
  const std::string bad = R"({"id":0,"error":{"code":"invalid_params","message":"bad request: not UTF-8 at byte offset )";
  EXPECT_EQ(c.line(), bad + R"(46"}})");
  EXPECT_EQ(c.line(), R"({"id":2,"result":{"pong":true}})");
  EXPECT_EQ(c.line(), bad + R"(18"}})");
  EXPECT_EQ(c.line(), R"({"id":4,"result":{"pong":true}})");
  c.close_sending();
  EXPECT_TRUE(c.closed());
}

// The callback receives the state directory and plants the leftover socket there before the daemon
// tries to listen at the same path.
TEST(DaemonUnixSocket, PrivateFromTheStartAndAStaleSocketIsReplaced) {
  InProcessDaemon d([](const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    // A socket left by a crashed run.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (dir / "tarn.sock").c_str());
    // Binding creates the file, and closing the descriptor does not remove it. What stays behind
    // is a socket file with no listener, as after a crash.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  });
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d.log().wait_for("unix socket listening"));
  struct stat st{};
  ASSERT_EQ(::stat(d.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Owner read and write, nothing for group or others, checked on the file as it stands once the
  // daemon says it is listening.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  UnixClient c(d.socket_path());
  c.send("{\"id\":1,\"method\":\"system.ping\"}\n");
  EXPECT_EQ(c.line(), R"({"id":1,"result":{"pong":true}})");
}

// A start that cannot have its control socket does not start: a daemon
// nobody can reach would hold its state directory and tmux server for
// nothing. What is at the path is left as it is.
TEST(DaemonUnixSocket, ARegularFileAtTheSocketPathRefusesTheStartAndIsLeftAlone) {
  // Calls start directly instead of going through InProcessDaemon, because here the start has to
  // fail and its error text is what is being examined.
  tarn_test::TmuxTestServer server;
  const auto state = server.dir() / "state";
  std::filesystem::create_directories(state);
  std::ofstream(state / "tarn.sock") << "my notes";
  tarn_core::async::Runtime rt{2};
  auto started = rt.block_on(tarn_core::daemon::start(tarn_test::daemon_config(server, state), nullptr));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().full(), "control socket " + (state / "tarn.sock").string() +
                                        " is a regular file, not a socket; it is left as it is: give tarn server "
                                        "another --socket");
  EXPECT_EQ(tarn_test::read_file(state / "tarn.sock"), "my notes");
  // Neither the lock in the state directory nor the claim on the tmux socket may outlive the
  // refused start, or a later start with another socket path would find them in its way.
  EXPECT_FALSE(std::filesystem::exists(state / "tarn.lock"));
  EXPECT_FALSE(std::filesystem::exists(tarn_core::tmux::socket_directory() / (".tarn-claim-" + server.socket())));
  int status = 0;
  server.tmux({"has-session"}, &status);
  // tmux has-session exits with a non-zero status when no server is running, so the status stands
  // for the absence of a server.
  EXPECT_NE(status, 0) << "a tmux server was started";
}

TEST(DaemonWebSocket, WelcomeThenTreeThenRequests) {
  InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  WsClient ws(d.ws_port());
  ASSERT_TRUE(ws.ok()) << ws.error();
  auto welcome = ws.read();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->data, R"({"type":"welcome","protocol_version":1,"server_version":"0.1.0","host":"testhost"})");
  auto tree = ws.read();
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->json()["type"], "tree");
  EXPECT_EQ(tree->json()["tree"]["host"], "testhost");
  // Unparsable text and a stray binary message must not end the connection: the hello and the
  // request sent after them on the same socket still have to work.
  ws.send(std::string("not json"));
  ws.send_binary("\x01\x00");
  ws.send(json{{"type", "hello"}, {"protocol_version", 1}, {"client_name", "tarn-app-test"}});
  ws.send(json{{"type", "rpc"}, {"request", {{"id", 12}, {"method", "system.ping"}}}});
  auto result = ws.read_type("rpc_result");
  ASSERT_TRUE(result) << ws.error();
  EXPECT_EQ(result->data, R"({"type":"rpc_result","response":{"id":12,"result":{"pong":true}}})");
  EXPECT_TRUE(d.log().wait_for("bad client msg: "));
  {
    auto cl = d.inner().clients.lock();
    // The answer to the request has already arrived, and the hello was sent before it, so the
    // client must be registered by now and no waiting is needed. The block releases the lock
    // before the next client connects.
    EXPECT_EQ(cl->app_clients, std::vector<std::uint64_t>{1});
  }
  WsClient second(d.ws_port());
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(d.log().wait_for("ws client connected peer=127.0.0.1:"));
  EXPECT_TRUE(d.log().wait_for(" id=2"));
  EXPECT_FALSE(ws.close());  // the daemon's close frame comes back
  EXPECT_TRUE(d.log().wait_for("ws client disconnected"));
  // The first client's entry has to go from both the app list and the sinks. The one sink left is
  // that of the second client, which never said hello and so was not in the app list.
  EXPECT_TRUE(tarn_test::eventually([&] {
    auto cl = d.inner().clients.lock();
    return cl->app_clients.empty() && cl->sinks.size() == 1;
  }));
}

// What decides is the Origin header. A missing one and the app's own scheme pass; http and https
// are refused whatever the case of the letters and even for localhost, and so is null, which
// browsers send for pages with an opaque origin.
TEST(DaemonWebSocket, WebPagesAreRefused) {
  InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  struct Case {
    std::optional<std::string> origin;
    bool accepted;
  } cases[] = {
      {std::nullopt, true},
      {"http://localhost:3000", false},
      {"HTTPS://evil.example", false},
      {"null", false},
      {"tarn-app://main", true},
  };
  for (const auto& c : cases) {
    WsClient ws(d.ws_port(), c.origin);
    EXPECT_EQ(ws.ok(), c.accepted) << c.origin.value_or("(none)") << ": " << ws.error();
    if (c.accepted) {
      EXPECT_EQ(ws.read()->type(), "welcome");
    }
  }
  EXPECT_TRUE(d.log().wait_for("refused a web page's connection (Origin http://localhost:3000)"));
}

TEST(DaemonWebSocket, AHandshakeThatNeverComesIsDropped) {
  // Not waited out here (10 s): a half-open connection must not hold the
  // accept loop, so a second client is served meanwhile.
  InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket idle(ioc);
  // Connects over plain TCP and sends nothing, so the daemon is left waiting for the upgrade
  // request while the real client below connects.
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), d.ws_port()});
  WsClient ws(d.ws_port());
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(ws.read()->type(), "welcome");
}

TEST(DaemonTerminal, SubscribeGivesASnapshotThenOutputFrames) {
  WatchedTerminal w;
  ASSERT_TRUE(w.ok()) << w.ws.error();
  auto& [d, t, ws] = w;
  // Nobody watches: the first output pauses the pane.
  ws.send(json{{"type", "term_input"}, {"surface", t.surface}, {"data", "READY\r"}});
  // Waiting for the pause makes sure READY came out while nobody was subscribed, so the text can
  // reach the client through the snapshot alone.
  ASSERT_TRUE(tarn_test::eventually([&] { return pane_paused(d, t.pane); }));
  ws.send(subscribe(t.surface, 100));
  auto snap = ws.read_type("term_snapshot");
  ASSERT_TRUE(snap) << ws.error();
  auto j = snap->json();
  EXPECT_EQ(j["surface"], t.surface);
  // The snapshot's size is compared with what tmux itself reports for the pane, not with a fixed
  // number.
  EXPECT_EQ(std::to_string(j["cols"].get<int>()) + "x" + std::to_string(j["rows"].get<int>()),
            d.server().tmux1({"display-message", "-p", "-t", t.pane, "#{pane_width}x#{pane_height}"}));
  EXPECT_NE(j["data"].get<std::string>().find("READY"), std::string::npos) << j.dump();
  // By the time the client holds its snapshot the pane must be running again, otherwise the output
  // that follows would never come.
  EXPECT_FALSE(pane_paused(d, t.pane));

  ws.send(json{{"type", "term_input"}, {"surface", t.surface}, {"data", "hello\r"}});
  // The frame header is exact: kind 1, the id's length, the id, then bytes.
  auto first = ws.read_until([](const WsClient::Msg& m) { return !m.text; });
  ASSERT_TRUE(first) << ws.error();
  // For the id surface:1 this is 11 bytes: the kind, a length byte of 9, then the nine characters.
  // What follows belongs to the terminal and is kept in seen.
  const std::string head = std::string("\x01", 1) + char(t.surface.size()) + t.surface;
  EXPECT_EQ(first->data.substr(0, head.size()), head);
  std::string seen = first->data.substr(head.size());
  // The word comes twice, once as the terminal's echo and once as cat's copy. Both may lie in the
  // first frame, so more is read just when the pair is incomplete, starting from the bytes already
  // received.
  if (seen.find("hello\r\nhello") == std::string::npos) {
    auto rest = output_until(ws, t.surface, "hello\r\nhello", seen);
    ASSERT_TRUE(rest) << ::testing::PrintToString(seen) << ws.skipped.size();
  }
  // A browser-only message without a browser engine does nothing.
  ws.send(json{{"type", "browser_frame_ack"}, {"surface", t.surface}, {"seq", 1}});
  // A round trip after the stray acknowledgement shows that the connection and the subscription
  // survived it.
  ws.send(json{{"type", "term_input"}, {"surface", t.surface}, {"data", "again\r"}});
  EXPECT_TRUE(output_until(ws, t.surface, "again"));
}

TEST(DaemonTerminal, UnwatchedOutputPausesAndResubscribingRepaints) {
  WatchedTerminal w;
  ASSERT_TRUE(w.ok()) << w.ws.error();
  auto& [d, t, ws] = w;
  ws.send(subscribe(t.surface));
  ASSERT_TRUE(ws.read_type("term_snapshot"));
  ws.send(json{{"type", "unsubscribe"}, {"surface", t.surface}});
  ws.send(json{{"type", "term_input"}, {"surface", t.surface}, {"data", "while away\r"}});
  // Resubscribing before the pause could let the text arrive as a live frame. With the pause seen
  // first, the new snapshot is what has to carry it.
  ASSERT_TRUE(tarn_test::eventually([&] { return pane_paused(d, t.pane); }));
  ws.send(subscribe(t.surface));
  auto snap = ws.read_type("term_snapshot");
  ASSERT_TRUE(snap);
  EXPECT_NE(snap->json()["data"].get<std::string>().find("while away"), std::string::npos);
  EXPECT_FALSE(pane_paused(d, t.pane));
  ws.send(json{{"type", "term_input"}, {"surface", t.surface}, {"data", "back\r"}});
  EXPECT_TRUE(output_until(ws, t.surface, "back"));
}

TEST(DaemonTerminal, ResizeClampsForTmuxAndRecordsTheAskedSize) {
  WatchedTerminal w;
  ASSERT_TRUE(w.ok()) << w.ws.error();
  auto& [d, t, ws] = w;
  // Two sizes come out of this one request: the tree keeps 0 by 1 as asked, while the tmux window
  // is held at 2x2.
  ws.send(json{{"type", "term_resize"}, {"surface", t.surface}, {"cols", 0}, {"rows", 1}});
  // Trees sent before the resize took effect are skipped. The check for an empty workspace list
  // comes first because the lookup below indexes its first element.
  auto tree = ws.read_until([&](const WsClient::Msg& m) {
    if (m.type() != "tree") return false;
    auto ws_list = m.json()["tree"]["workspaces"];
    return !ws_list.empty() && ws_list[0]["panes"][0]["surfaces"][0]["cols"] == 0;
  });
  ASSERT_TRUE(tree) << ws.error();
  EXPECT_EQ(tree->json()["tree"]["workspaces"][0]["panes"][0]["surfaces"][0]["rows"], 1);
  EXPECT_EQ(d.server().tmux1({"display-message", "-p", "-t", t.window, "#{window_width}x#{window_height}"}), "2x2");
}

TEST(DaemonTerminal, AWindowKilledOutsideEndsItsSurface) {
  InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  // A second terminal stays open throughout, so the test can tell the removal of one surface from
  // the loss of the whole tree.
  auto t = d.add_terminal("exec cat");
  auto other = d.add_terminal("exec cat");
  WsClient ws(d.ws_port());
  ASSERT_TRUE(ws.ok());
  ws.send(subscribe(t.surface));
  ASSERT_TRUE(ws.read_type("term_snapshot"));
  // The surface must have been saved once; without this wait its absence from the file at the end
  // would prove nothing.
  ASSERT_TRUE(tarn_test::eventually(
      [&] { return tarn_test::read_file(d.state_dir() / "state.json").find(t.surface) != std::string::npos; }));
  d.server().tmux({"kill-window", "-t", t.window});
  auto exited = ws.read_type("term_exited");
  ASSERT_TRUE(exited) << ws.error();
  EXPECT_EQ(exited->data, R"({"type":"term_exited","surface":")" + t.surface + R"("})");
  EXPECT_TRUE(d.log().wait_for("surface closed by tmux surface=" + t.surface));
  auto tree = ws.read_until([](const WsClient::Msg& m) {
    return m.type() == "tree" && m.json()["tree"]["workspaces"].size() == 1;
  });
  ASSERT_TRUE(tree);
  EXPECT_TRUE(tarn_test::eventually([&] {
    auto saved = tarn_test::read_file(d.state_dir() / "state.json");
    // The closing quote is part of the search so that a longer id with the same beginning does not
    // count: surface:1 would otherwise be found inside surface:10.
    return saved.find(t.surface + "\"") == std::string::npos && saved.find(other.surface) != std::string::npos;
  }));
}

TEST(DaemonTerminal, AWindowCloseActsOnlyOnTheCurrentBinding) {
  InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  auto t = d.add_terminal("exec cat");
  // The surface moved on to another window; an old id closing (tmux reuses
  // ids after a restart) must not take it away.
  auto fresh = d.add_terminal("exec cat");
  d.rt().block_on([&]() -> async::Task<void> {
    auto tree = co_await d.inner().session.lock();
    // From here the surface is bound to fresh's window, while the window it was created with still
    // runs and can be killed on its own.
    tree->set_term(t.surface, fresh.window, fresh.pane);
  }());
  auto marker = d.add_terminal("exec cat");
  d.server().tmux({"kill-window", "-t", t.window});
  d.server().tmux({"kill-window", "-t", marker.window});
  // Events are handled in order: once the marker's close is done, so is the old window's.
  ASSERT_TRUE(d.log().wait_for("surface closed by tmux surface=" + marker.surface));
  // Two windows were killed, but only the marker's surface may be reported closed.
  EXPECT_EQ(d.log().count("surface closed by tmux"), 1u);
  auto still = d.rt().block_on([&]() -> async::Task<bool> {
    auto tree = co_await d.inner().session.lock();
    co_return tree->surface(t.surface) != nullptr;
  }());
  EXPECT_TRUE(still);
}

TEST(DaemonTerminal, OverflowClearsTheQueueAndResynchronises) {
  InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  auto t = d.add_terminal("printf 'SCREEN'; exec cat");
  auto& inner = d.inner();
  // A client whose writer never drains its queue.
  auto [id, sink] = inner.register_client();
  inner.add_subscription(t.surface, id);
  d.rt().block_on([&]() -> async::Task<void> {
    // Fills the queue exactly to its capacity, so that the single message sent after the loop is
    // the one that overflows it.
    for (std::size_t i = 0; i < daemon::ClientSink::kCap; ++i) co_await inner.send_to_surface(t.surface, daemon::Out::binary("x"));
    co_await inner.send_to_surface(t.surface, daemon::Out::binary("overflow"));
  }());
  // Cleared with a fresh tree queued and, once the resnapshot is ready,
  // cleared again with a fresh tree and the terminal's snapshot. The
  // overflowing frames are gone.
  std::vector<std::string> types;
  // Nothing is taken while a resync is pending. Afterwards each poll adds what it drained to
  // types: message types for text and the raw bytes for binary, which lets the checks below count
  // x and overflow like the others.
  ASSERT_TRUE(tarn_test::eventually([&] {
    if (sink->resync_pending.load()) return false;
    for (auto& item : sink->take_all()) {
      if (item.is_binary())
        types.push_back(*std::get<daemon::Out::Bytes>(item.item));
      else
        types.push_back(json::parse(std::get<tarn_proto::SharedServerMsg>(item.item).text())["type"]);
    }
    return std::count(types.begin(), types.end(), "term_snapshot") == 1;
  })) << ::testing::PrintToString(types);
  EXPECT_GE(std::count(types.begin(), types.end(), "tree"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "x"), 0);
  EXPECT_EQ(std::count(types.begin(), types.end(), "overflow"), 0);
  // The small bound shows that the queue was emptied and not merely appended to; kCap frames would
  // have left far more.
  EXPECT_LE(types.size(), 4u) << ::testing::PrintToString(types);
}

// Each save replaces the file: its inode and modification time tell saves apart.
struct SaveCounter {
  // The members are initialised in the order they are declared, so path has to stay above last,
  // whose first value is read from that path. The thread starts in the body, when each member it
  // uses exists; from then on last belongs to the thread alone and needs no lock.
  explicit SaveCounter(std::filesystem::path p) : path(std::move(p)), last(stamp()) {
    poller = std::thread([this] {
      while (!stop) {
        auto s = stamp();
        if (s != last) {
          last = s;
          ++saves;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~SaveCounter() {
    // The flag has to be set before the join, or the loop would go on and the destructor would
    // wait for ever.
    stop = true;
    poller.join();
  }
  // A missing file gives a pair of zeros, so its appearance counts as a change. Pairing the inode
  // with the time catches a replacement even when one of the two happens to be the same.
  std::pair<ino_t, long> stamp() const {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {0, 0};
    return {st.st_ino, st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec};
  }
  std::filesystem::path path;
  std::pair<ino_t, long> last;
  std::atomic<int> saves{0};
  std::atomic<bool> stop{false};
  std::thread poller;
};

TEST(DaemonTerminal, AClientThatStopsReadingHoldsUpNobody) {
  InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  // The shell waits in read until the test sends Enter, so both clients are subscribed before the
  // flood. Three million bytes become four million base64 characters plus line breaks. The marker
  // is written in two quoted halves, so the command's own text does not contain ALLDONE and cannot
  // satisfy the search.
  auto t = d.add_terminal("read x; head -c 3000000 /dev/zero | base64; printf 'ALL''DONE'; exec cat");
  WsClient stalled(d.ws_port());
  ASSERT_TRUE(stalled.ok());
  stalled.send(subscribe(t.surface));
  // This is the last thing read from the stalled client; its connection stays open and unread for
  // the rest of the test.
  ASSERT_TRUE(stalled.read_type("term_snapshot"));
  WsClient live(d.ws_port());
  ASSERT_TRUE(live.ok());
  live.send(subscribe(t.surface));
  ASSERT_TRUE(live.read_type("term_snapshot"));
  live.send(json{{"type", "term_input"}, {"surface", t.surface}, {"data", "\r"}});
  // The live client sees the end, from the frames or, when its own queue
  // overflowed on the way, from the repaint it got instead.
  std::string tail;
  int resyncs = 0;
  auto end = live.read_until(
      [&](const WsClient::Msg& m) {
        if (m.text) {
          if (m.type() != "term_snapshot") return false;
          ++resyncs;
          // A snapshot replaces what came before it, so bytes from older frames must not be joined
          // to the frames that follow.
          tail.clear();
          return m.json()["data"].get<std::string>().find("ALLDONE") != std::string::npos;
        }
        auto f = tarn_proto::frame::decode(m.data);
        if (!f) return false;
        tail += std::get<tarn_proto::frame::TermOutput>(*f).data;
        if (tail.find("ALLDONE") != std::string::npos) return true;
        // Sixteen bytes are enough to find the seven-letter marker across a frame boundary: when
        // ALLD ends one frame and ONE begins the next, the first half is still here. Trimming
        // comes after the search, so nothing unsearched is thrown away.
        if (tail.size() > 16) tail.erase(0, tail.size() - 16);
        return false;
      },
      60s);
  EXPECT_TRUE(end) << live.error() << " resyncs=" << resyncs;
  auto cl = d.inner().clients.lock();
  // The stalled client connected first and therefore has id 1. It must still be registered, with a
  // queue that stayed within its capacity.
  ASSERT_TRUE(cl->sinks.contains(1));
  EXPECT_LE(cl->sinks.at(1)->size(), daemon::ClientSink::kCap);
}

TEST(DaemonTerminal, ASnapshotWithLongHistoryArrivesWhole) {
  WatchedTerminal w("read x; seq 1 3000 | sed 's/$/ some padding to make the lines longer/'; exec cat");
  ASSERT_TRUE(w.ok()) << w.ws.error();
  auto& [d, t, ws] = w;
  ws.send(json{{"type", "term_input"}, {"surface", t.surface}, {"data", "\r"}});
  // The last line on the screen means the 3000 lines have gone through tmux, so the history is
  // complete before it is asked for.
  ASSERT_TRUE(tarn_test::eventually([&] {
    return d.server().tmux1({"capture-pane", "-p", "-t", t.pane}).find("3000 some") != std::string::npos;
  }));
  ws.send(subscribe(t.surface, 3000));
  auto snap = ws.read_type("term_snapshot");
  ASSERT_TRUE(snap) << ws.error();
  const auto data = snap->json()["data"].get<std::string>();
  // The added text alone is 38 characters a line, so 3000 lines give at least 114,000, well beyond
  // the 65,535 compared with here.
  EXPECT_GT(snap->data.size(), 65535u);  // past the 16-bit frame length
  EXPECT_NE(data.find("1 some padding"), std::string::npos);
  EXPECT_NE(data.find("3000 some padding"), std::string::npos);
}

TEST(DaemonState, NoticesInQuickSuccessionGiveOneSave) {
  InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  const auto path = d.state_dir() / "state.json";
  ASSERT_TRUE(tarn_test::eventually([&] { return std::filesystem::exists(path); }));  // the start-up save
  // Lets start-up activity settle, so the counter created next takes its first stamp from a file
  // at rest and does not count those saves.
  std::this_thread::sleep_for(400ms);
  SaveCounter counter(path);
  // Five notices, each followed by 40 ms, spread over about 200 ms. No save may fall inside that
  // stretch, and exactly one may follow in the 800 ms after it.
  for (int i = 0; i < 5; ++i) {
    d.inner().mark_dirty();
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(counter.saves.load(), 0);  // still inside the quiet period
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(counter.saves.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(d.state_dir() / "state.json.tmp"));
}

TEST(DaemonState, TreeNoticesAreCoalescedIntoOneMessagePerWindow) {
  InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  auto [id, sink] = d.inner().register_client();  // a client without a writer: its queue shows what it got
  // The wait below is long enough for the broadcaster to run; a queue of one item then means the
  // 20 notices were merged.
  for (int i = 0; i < 20; ++i) d.inner().tree_changed();
  std::this_thread::sleep_for(400ms);
  auto items = sink->take_all();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(json::parse(std::get<tarn_proto::SharedServerMsg>(items[0].item).text())["type"], "tree");
  // Without a client the broadcaster still runs, and the next notice is served.
  d.inner().tree_changed();
  EXPECT_TRUE(tarn_test::eventually([&] { return sink->size() == 1; }));
}

// A closed surface leaves the tree a moment before its end is sent to its
// viewers; a tree built in that moment ends their subscription, and they
// are told then, once, when the close catches up.
TEST(DaemonState, AViewerIsToldOnceOfASurfaceATreeLeftOutBeforeItsEnd) {
  InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  auto t = d.add_terminal("exec cat");
  auto& inner = d.inner();
  auto [id, sink] = inner.register_client();
  inner.add_subscription(t.surface, id);
  // Removes the surface from the tree without announcing its end, which holds open the moment
  // between the two so that the order of events is fixed.
  d.rt().block_on([&]() -> async::Task<void> {
    auto tree = co_await inner.session.lock();
    (void)tree->remove_surface(t.surface);
  }());
  std::vector<std::string> types;
  // Adds to types on each call instead of replacing it, so an exit sent with the tree and another
  // sent at the close would both be counted, and the check for exactly one would fail.
  const auto take = [&] {
    for (auto& item : sink->take_all())
      if (!item.is_binary()) types.push_back(json::parse(std::get<tarn_proto::SharedServerMsg>(item.item).text())["type"]);
  };
  inner.tree_changed();
  ASSERT_TRUE(tarn_test::eventually([&] {
    take();
    return std::count(types.begin(), types.end(), "tree") >= 1;
  }));
  d.rt().block_on(inner.surface_ended(t.surface));
  take();
  EXPECT_EQ(std::count(types.begin(), types.end(), "term_exited"), 1) << ::testing::PrintToString(types);
  EXPECT_FALSE(inner.has_subscribers(t.surface));
}

TEST(DaemonWebSocket, PingsAreAnsweredWhileOutputStreams) {
  WatchedTerminal w;
  ASSERT_TRUE(w.ok()) << w.ws.error();
  auto& [d, t, ws] = w;
  ws.send(subscribe(t.surface));
  ASSERT_TRUE(ws.read_type("term_snapshot"));
  for (int i = 0; i < 20; ++i) {
    ws.send(json{{"type", "term_input"}, {"surface", t.surface}, {"data", "line " + std::to_string(i) + "\r"}});
    ws.ping();
  }
  // The terminal's echo and cat's copy of the last line, in any order with the others.
  std::string seen;
  // Each pass returns once it has seen the last line, possibly with both copies in it. The pieces
  // are joined and the loop ends when a second occurrence begins after the first.
  for (;;) {
    auto more = output_until(ws, t.surface, "line 19", "");
    ASSERT_TRUE(more) << ws.error() << " " << seen;
    seen += *more;
    auto first = seen.find("line 19");
    if (first != std::string::npos && seen.find("line 19", first + 1) != std::string::npos) break;
  }
  EXPECT_TRUE(tarn_test::eventually([&] { return ws.pongs() >= 20; }, 5s)) << ws.pongs();
}

// Subscriptions, viewports and hellos of one client: what the daemon keeps
// for them is bounded however many the client sends, and goes with it.
TEST(DaemonWebSocket, WhatOneClientMakesTheDaemonKeepIsBoundedAndGoesWithIt) {
  InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  struct Kept {
    std::size_t subs = 0, longest = 0, viewports = 0, apps = 0;
  };
  // Takes a copy of the numbers under each lock in turn, so none is held when the checks run. The
  // longest id is looked for in both maps, since either could have kept an oversized one.
  auto kept = [&] {
    Kept k;
    {
      auto cl = d.inner().clients.lock();
      k.subs = cl->subs.size();
      for (const auto& [id, ids] : cl->subs) k.longest = std::max(k.longest, id.size());
      k.apps = cl->app_clients.size();
    }
    auto vps = d.inner().viewports.lock();
    k.viewports = vps->size();
    for (const auto& [id, vp] : *vps) k.longest = std::max(k.longest, id.size());
    return k;
  };
  {
    WsClient ws(d.ws_port());
    ASSERT_TRUE(ws.ok() && ws.read_type("tree")) << ws.error();
    auto resize = [](const std::string& surface) {
      return json{{"type", "browser_resize"}, {"surface", surface}, {"width", 800}, {"height", 600}, {"device_scale_factor", 1.0}};
    };
    // Ids of 64 KiB, each made different by its number, try the length limit; the 3000 short ids
    // further down try the count.
    const std::string huge(64 * 1024, 's');
    for (int i = 0; i < 100; ++i) {
      ws.send(subscribe(huge + std::to_string(i)));
      ws.send(resize(huge + std::to_string(i)));
    }
    for (int i = 0; i < 3000; ++i) {
      const auto id = "surface:" + std::to_string(1000 + i);
      ws.send(subscribe(id));
      ws.send(resize(id));
      ws.send(json{{"type", "hello"}, {"protocol_version", 1}, {"client_name", "tarn-app"}});
    }
    // Messages are handled in order: once this is answered, all are.
    ws.send(json{{"type", "rpc"}, {"request", {{"id", 9}, {"method", "system.ping"}}}});
    ASSERT_TRUE(ws.read_until([](const WsClient::Msg& m) { return m.type() == "rpc_result"; }, 60s)) << ws.error();
    const auto k = kept();
    EXPECT_LE(k.subs, 1024u);
    EXPECT_LE(k.viewports, 1024u);
    // None of the oversized ids may have been kept as a key in either map.
    EXPECT_LT(k.longest, 256u);
    // Three thousand hellos from one connection still make one app client.
    EXPECT_EQ(k.apps, 1u);
    ws.close();
  }
  EXPECT_TRUE(tarn_test::eventually([&] {
    const auto k = kept();
    return k.subs == 0 && k.viewports == 0 && k.apps == 0;
  }));
}

TEST(DaemonWebSocket, SubscriptionsGoWithTheirSurfacesAndARefusalIsSaid) {
  InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  const Term t = d.add_terminal("exec cat");
  // A workspace of as many pages as one client may watch.
  std::vector<std::string> pages;
  d.rt().block_on([&]() -> tarn_core::async::Task<void> {
    auto tree = co_await d.inner().session.lock();
    tarn_proto::Workspace ws;
    ws.id = tree->next_workspace();
    ws.title = "pages";
    tarn_proto::Pane pane;
    pane.id = tree->next_pane();
    // Browser surfaces are put straight into the tree, so the room can be filled without starting
    // a tmux window for each.
    for (std::size_t i = 0; i < tarn_core::daemon::Clients::kMaxSubscriptions; ++i) {
      pages.push_back(tree->next_surface());
      pane.surfaces.push_back(tarn_proto::Surface{pages.back(), "page", tarn_proto::surface_kind::Browser{}});
    }
    pane.active_surface = pages.front();
    // The layout takes its copy of the pane's id here, before the pane is moved into the workspace
    // on the next line.
    ws.layout = tarn_proto::Layout{tarn_proto::layout::Pane{pane.id}};
    ws.panes.push_back(std::move(pane));
    tree->add_workspace(std::move(ws));
  }());
  WsClient ws(d.ws_port());
  ASSERT_TRUE(ws.ok() && ws.read_type("tree")) << ws.error();
  const auto subscribed = [&](const std::string& surface) {
    auto cl = d.inner().clients.lock();
    return cl->subs.contains(surface);
  };

  // A surface that does not exist: told so, and not remembered.
  ws.send(subscribe("surface:9999"));
  auto refused = ws.read_type("error");
  ASSERT_TRUE(refused) << ws.error();
  EXPECT_EQ(refused->json()["surface"], "surface:9999");
  EXPECT_EQ(refused->json()["message"], "no surface surface:9999; not subscribed");
  EXPECT_FALSE(subscribed("surface:9999"));

  // A client whose room is full is told the limit.
  for (const auto& p : pages) ws.send(subscribe(p));
  ws.send(subscribe(t.surface));
  // The first error to arrive must name the terminal. Had one of the pages been refused, its error
  // would have come earlier and the surface would not match.
  auto full = ws.read_type("error", 30s);
  ASSERT_TRUE(full) << ws.error();
  EXPECT_EQ(full->json()["surface"], t.surface);
  EXPECT_TRUE(full->json()["message"].get<std::string>().find("at most 1024 surfaces") != std::string::npos)
      << full->data;
  EXPECT_FALSE(subscribed(t.surface));

  // A surface that closes takes its subscriptions along, and the room is
  // there again.
  ws.send(json{{"type", "rpc"}, {"request", {{"id", 5}, {"method", "surface.close"}, {"params", {{"surface", pages[7]}}}}}});
  ASSERT_TRUE(ws.read_type("rpc_result")) << ws.error();
  // The reply to the close comes after the subscription is dropped, so this is checked at once. It
  // leaves 1023 of 1024 places taken, and the terminal refused above now fits.
  EXPECT_FALSE(subscribed(pages[7]));
  ws.send(subscribe(t.surface));
  EXPECT_TRUE(ws.read_type("term_snapshot")) << ws.error();
}

}  // namespace

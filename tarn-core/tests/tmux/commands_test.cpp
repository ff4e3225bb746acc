/*
 * Runs the commands of a Tmux handle against a real private tmux server and checks what tmux then
 * holds. The tests block on the client's tasks through the fixture's runtime. Most open windows
 * with new_window, tag them with the window option @tarn_surface, and act through a Meant, which
 * pairs a tmux id with the tag expected there. Results are read back from the screen, from files
 * written by programs in the panes, or through tmux run outside the client. A plain
 * display-message after a risky command shows that replies still match their commands.
 */
#include "tarn_core/text/text.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tmux/fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <atomic>
#include <filesystem>

using namespace tarn_core;
namespace text = tarn_core::text;
using namespace std::chrono_literals;
using tarn_test::Client;
using tmux::Tmux;

namespace {

// The ids as tmux printed them, such as "@3" and "%4"; both are empty when new_window failed.
struct Window {
  std::string window, pane;
};

// A window of the session running a shell command.
Window new_window(Client& c, const std::string& shell_command) {
  // -P with -F makes tmux answer with both ids on one line, and -d leaves the current window
  // selected. The reply "@3 %4" is split at its blank into "@3" and "%4".
  auto r = c.cmd("new-window -d -P -F '#{window_id} #{pane_id}' " + tmux::shell_quote(shell_command));
  EXPECT_TRUE(r) << (r ? "" : r.error().full());
  if (!r) return {};
  auto blank = r->find(' ');
  return {r->substr(0, blank), r->substr(blank + 1)};
}

// The pane of `w` as the terminal of `surface`: its window tagged so.
tmux::Meant pane_of(Client& c, const Window& w, const std::string& surface) {
  // The tag is set by a plain command with no guard, because the guard compares against this very
  // option and would refuse a window that has no tag yet.
  EXPECT_TRUE(c.cmd("set-option -w -t " + w.window + " @tarn_surface " + surface));
  return {w.pane, surface};
}

// Unwraps a result inside an expression. An error is recorded as a non-fatal failure and T{} is
// returned, so the test goes on with false, 0 or an empty value, and the first failure reported is
// the one to read.
template <class T>
T must(tarn_proto::Result<T> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().full());
  if (!r) return T{};
  return std::move(*r);
}

// The visible rows only: nullopt sets no limit on lines, and the final false leaves the history
// out.
std::string screen(Client& c, const std::string& pane) {
  return must(c.rt.block_on(c.tmux->read_screen(pane, std::nullopt, false)));
}

// Polls, since the program in the pane writes in its own time and a single read could come too
// early.
bool screen_shows(Client& c, const std::string& pane, const std::string& text) {
  return tarn_test::eventually([&] { return screen(c, pane).find(text) != std::string::npos; });
}

// Covers text longer than one command can carry, bytes that are not printable, and keys sent by
// name.
TEST(TmuxCommands, SendsBytesInChunksAndNamedKeys) {
  Client c;
  ASSERT_TRUE(c.tmux);
  auto out = c.server.dir() / "typed";
  // Raw mode lets every byte through the terminal unchanged, head stops after exactly the expected
  // 2600 bytes, and the sleep keeps the pane alive afterwards.
  auto w = new_window(c, "stty raw -echo; head -c 2600 > " + out.string() + "; exec sleep 600");
  std::string bytes;
  // At 1 KiB a command, 2600 bytes need three: 1024, 1024 and 552. The alphabet repeats every 26
  // bytes, which does not divide 1024, so the second chunk starts at 'k' and a swapped or lost
  // chunk shows.
  for (int i = 0; i < 2600; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  // An escape and a NUL: the text has to travel as counted bytes, not as key names or a C string.
  bytes[5] = '\x1b';
  bytes[6] = '\0';
  const auto typing = pane_of(c, w, "surface:1");
  // Empty text succeeds and types nothing; a stray byte here would shift the file compared below.
  EXPECT_TRUE(c.rt.block_on(c.tmux->send_bytes(typing, "")));
  ASSERT_TRUE(c.rt.block_on(c.tmux->send_bytes(typing, bytes)));
  // With an error code, file_size returns the largest value instead of throwing, so a file not
  // there yet just means another try.
  ASSERT_TRUE(tarn_test::eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(out, ec) == bytes.size();
  }));
  std::ifstream f(out, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(got, bytes);

  // This terminal still echoes: "hello" shows once as it is typed and again when Enter completes
  // the line and cat writes it back.
  auto cat = new_window(c, "cat");
  const auto echo = pane_of(c, cat, "surface:2");
  ASSERT_TRUE(c.rt.block_on(c.tmux->send_bytes(echo, "hello")));
  ASSERT_TRUE(c.rt.block_on(c.tmux->send_named_key(echo, "Enter")));
  EXPECT_TRUE(screen_shows(c, cat.pane, "hello\nhello"));
  // An unknown key name is an error that quotes the name as given, and cat's pane stays usable for
  // the key after it.
  auto bad = c.rt.block_on(c.tmux->send_named_key(echo, "Hyper+x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown key name: Hyper+x");
  ASSERT_TRUE(c.rt.block_on(c.tmux->send_named_key(echo, "ctrl+d")));
}

// Texts typed into one pane at once, each longer or shorter than a
// command's 1 KiB, arrive whole and in the order they were asked for,
// while another pane's texts go in beside them; a pane whose input is held
// up holds up no other.
TEST(TmuxCommands, TextsTypedAtOnceArriveWholeInTheOrderAsked) {
  Client c;
  ASSERT_TRUE(c.tmux);
  // The sizes sit on and just beside multiples of 1024, where splitting goes wrong most easily.
  // They add up to 26552 bytes a pane, which is the count head waits for.
  const std::size_t sizes[] = {8191, 8191, 1023, 1024, 1025, 2048, 2049, 1, 3000};
  struct Pane {
    Window w;
    tmux::Meant meant;
    std::filesystem::path out;
    std::string want;
  };
  std::vector<Pane> panes;
  for (const char* surface : {"surface:1", "surface:2"}) {
    std::size_t total = 0;
    for (auto n : sizes) total += n;
    Pane p;
    p.out = c.server.dir() / (std::string("typed-") + surface);
    p.w = new_window(c, "stty raw -echo; head -c " + std::to_string(total) + " > '" + p.out.string() +
                            "'; exec sleep 600");
    p.meant = pane_of(c, p.w, surface);
    panes.push_back(std::move(p));
  }
  // Started one after the other on one strand, so each asks for its turn
  // before the next starts; the two panes' texts alternate.
  auto strand = boost::asio::make_strand(c.rt.executor());
  // Two panes with nine texts each make 18 tasks; the one that brings this count to zero wakes the
  // test.
  std::atomic<int> failed{0}, left{static_cast<int>(2 * std::size(sizes))};
  async::Notify finished;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    for (std::size_t k = 0; k < panes.size(); ++k) {
      // Each text is one repeated letter, 'A' onwards for the first pane and 'a' onwards for the
      // second. The third texts are all 'C' and all 'c', so a misplaced byte tells both its text
      // and its pane.
      std::string text(sizes[i], static_cast<char>((k == 0 ? 'A' : 'a') + i));
      // The expected content grows in the order the tasks are spawned, which is the order the pane
      // must receive them in.
      panes[k].want += text;
      // The coroutine captures nothing and gets its values as parameters, which are kept in its
      // frame; captures would be gone with the temporary lambda at the first suspension. The two
      // counters are references to the test's own variables.
      async::spawn(strand, [](Tmux tm, tmux::Meant m, std::string t, std::atomic<int>& failed, std::atomic<int>& left,
                              async::Notify done) -> async::Task<void> {
        // Failures are counted before the task counts itself out, so the total is complete once
        // the last one notifies.
        if (!co_await tm.send_bytes(std::move(m), std::move(t))) ++failed;
        if (--left == 0) done.notify();
      }(*c.tmux, panes[k].meant, std::move(text), failed, left, finished), "typing");
    }
  }
  // The limit turns a text stuck in the queue into a failure rather than a hang.
  ASSERT_TRUE(c.rt.block_on(async::timeout(60s, finished.wait())));
  EXPECT_EQ(failed.load(), 0);
  for (const auto& p : panes) {
    // A finished send means that tmux took the text, not that head has written it, so the file is
    // polled until it is long enough.
    ASSERT_TRUE(tarn_test::eventually([&] { return tarn_test::read_file(p.out).size() >= p.want.size(); }))
        << tarn_test::read_file(p.out).size();
    const std::string got = tarn_test::read_file(p.out);
    // Where it first differs, for a readable failure.
    std::size_t at = 0;
    while (at < got.size() && at < p.want.size() && got[at] == p.want[at]) ++at;
    // Reaching the full length means no byte differed. A stop at 16382 would mean that the first
    // two texts of 8191 arrived and the third went wrong.
    EXPECT_EQ(at, p.want.size()) << "differs at byte " << at << " of " << p.want.size();
  }

  // A pane whose input waits holds up no other pane's.
  auto held = c.rt.block_on(c.tmux->shared()->typing.take(panes[0].w.pane));
  // The first pane's turn is held from here on, so the send to this new pane only finishes if
  // panes queue separately.
  auto cat = new_window(c, "stty -echo; cat > '" + (c.server.dir() / "beside").string() + "'");
  ASSERT_TRUE(c.rt.block_on(async::timeout(30s, c.tmux->send_bytes(pane_of(c, cat, "surface:3"), "beside\r"))));
  // The terminal turns the typed "\r" into a line feed, which completes the line for cat.
  EXPECT_TRUE(tarn_test::eventually([&] { return tarn_test::read_file(c.server.dir() / "beside") == "beside\n"; }));
  // The holder of the turn counts as in line itself: 1 while held, 0 once it has ended.
  EXPECT_EQ(c.tmux->shared()->typing.in_line(panes[0].w.pane), 1u);
  held.end();
  EXPECT_EQ(c.tmux->shared()->typing.in_line(panes[0].w.pane), 0u);
}

TEST(TmuxCommands, ReadsScreensAndRanges) {
  Client c;
  ASSERT_TRUE(c.tmux);
  auto w = new_window(c, "seq 1 80; exec sleep 600");
  ASSERT_TRUE(screen_shows(c, w.pane, "80"));
  // A line limit counts back from the last written line, not from the empty cursor row below it.
  EXPECT_EQ(must(c.rt.block_on(c.tmux->read_screen(w.pane, 3u, false))), "78\n79\n80");
  auto visible = screen(c, w.pane);
  EXPECT_TRUE(visible.starts_with("32\n")) << visible;  // 50 rows: 31 lines went to history
  EXPECT_TRUE(visible.ends_with("\n80"));
  auto all = must(c.rt.block_on(c.tmux->read_screen(w.pane, std::nullopt, true)));
  EXPECT_TRUE(all.starts_with("1\n2\n")) << all.substr(0, 20);
  // The last 40 of 80 lines start at 41.
  EXPECT_EQ(must(c.rt.block_on(c.tmux->read_screen(w.pane, 40u, true))).substr(0, 3), "41\n");

  auto range = must(c.rt.block_on(c.tmux->capture_range(w.pane, std::string("-"), std::string("2"), false, false)));
  EXPECT_TRUE(range.starts_with("1\n2\n")) << range;
  // Both ends are bad here and the start is the one reported; the next call has a good start, so
  // the end is reported, with its quote escaped.
  auto bad = c.rt.block_on(c.tmux->capture_range(w.pane, std::string("abc"), std::string("x\"y"), false, false));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "-S takes a line number or '-', not \"abc\"");
  bad = c.rt.block_on(c.tmux->capture_range(w.pane, std::string("0"), std::string("x\"y"), true, true));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "-E takes a line number or '-', not \"x\\\"y\"");

  // Only the 31 lines of history go. The visible rows stay, so a read that includes history now
  // starts at 32.
  ASSERT_TRUE(c.rt.block_on(c.tmux->clear_history(pane_of(c, w, "surface:1"))));
  auto after = must(c.rt.block_on(c.tmux->read_screen(w.pane, std::nullopt, true)));
  EXPECT_TRUE(after.starts_with("32\n")) << after.substr(0, 20);
}

// A snapshot is a byte stream that redraws the pane on another terminal: clear or switch screen,
// rows with their colours, then the cursor.
TEST(TmuxCommands, SnapshotsRepaintMainAndAlternateScreens) {
  Client c;
  ASSERT_TRUE(c.tmux);
  auto w = new_window(c, "printf 'one\\n\\033[31mred\\033[0m\\n'; exec sleep 600");
  ASSERT_TRUE(screen_shows(c, w.pane, "red"));
  auto snap = must(c.rt.block_on(c.tmux->snapshot(w.pane)));
  EXPECT_EQ(snap.cols, 200);
  EXPECT_EQ(snap.rows, 50);
  EXPECT_TRUE(snap.data.starts_with("\x1b[2J\x1b[Hone\r\n\x1b[31mred")) << text::debug_quote(snap.data.substr(0, 40));
  // Two lines were printed, so the cursor is put back at row 3, column 1.
  EXPECT_TRUE(snap.data.ends_with("\x1b[0J\x1b[3;1H")) << snap.data.substr(snap.data.size() - 20);

  // The 60 lines leave history behind on the main screen before the switch, so the snapshot has
  // something it must leave out.
  auto alt = new_window(c, "seq 1 60; printf '\\033[?1049h\\033[Hfull screen'; exec sleep 600");
  ASSERT_TRUE(screen_shows(c, alt.pane, "full screen"));
  auto asnap = must(c.rt.block_on(c.tmux->snapshot_with_history(alt.pane, 100)));
  EXPECT_TRUE(asnap.data.starts_with("\x1b[?1049h\x1b[Hfull screen\r\n")) << asnap.data.substr(0, 30);
  EXPECT_EQ(asnap.data.find("\n1\r\n"), std::string::npos);  // no history
  // "full screen" is 11 characters long, which leaves the cursor in column 12.
  EXPECT_TRUE(asnap.data.ends_with("\x1b[0J\x1b[1;12H"));

  // History is included on the main screen when asked for.
  auto hist = new_window(c, "seq 1 60; exec sleep 600");
  ASSERT_TRUE(screen_shows(c, hist.pane, "60"));
  auto hsnap = must(c.rt.block_on(c.tmux->snapshot_with_history(hist.pane, 1000)));
  EXPECT_TRUE(hsnap.data.starts_with("\x1b[2J\x1b[H1\r\n2\r\n")) << hsnap.data.substr(0, 30);
}

TEST(TmuxCommands, ListsWindowsWithTheirTags) {
  Client c;
  ASSERT_TRUE(c.tmux);
  // The session starts with its first window and the idle window.
  const auto before = must(c.rt.block_on(c.tmux->list_windows())).size();
  auto w = new_window(c, "exec sleep 600");
  // Given a bare window id, the call checks no tag; it has to work here, as the window carries
  // none yet.
  ASSERT_TRUE(c.rt.block_on(c.tmux->set_window_option(w.window, "@tarn_surface", "surface:3")));
  ASSERT_TRUE(c.rt.block_on(c.tmux->set_window_option(w.window, "@tarn_workspace", "workspace:1")));
  // A title cannot forge rows or fields of the tab-separated list.
  ASSERT_TRUE(c.rt.block_on(c.tmux->set_window_option(w.window, "@tarn_title", "a\tb\nc\r$(x) `y` #(z)")));
  auto rows = must(c.rt.block_on(c.tmux->list_windows()));
  ASSERT_EQ(rows.size(), before + 1);
  // An untagged window reports no surface at all, which is not the same as an empty one.
  EXPECT_EQ(rows[0].surface, std::nullopt);
  const auto& row = rows.back();
  EXPECT_EQ(row.window_id, w.window);
  EXPECT_EQ(row.pane_id, w.pane);
  EXPECT_EQ(row.surface, "surface:3");
  EXPECT_EQ(row.workspace, "workspace:1");
  // The tab, the line feed and the carriage return each became a space; the rest is kept letter
  // for letter and nothing in it was run.
  EXPECT_EQ(row.title, "a b c $(x) `y` #(z)");
  EXPECT_EQ(row.width, 200);
  EXPECT_EQ(row.height, 50);
  EXPECT_TRUE(row.current_command);  // sh, or sleep once it has exec'd
  EXPECT_EQ(row.agent_session, std::nullopt);
  EXPECT_GT(row.activity, 0u);

  // An option name with a blank in it is refused.
  auto bad = c.rt.block_on(c.tmux->set_window_option(w.window, "@x y", "v"));
  EXPECT_FALSE(bad);

  auto pids = must(c.rt.block_on(c.tmux->pane_pids()));
  ASSERT_TRUE(pids.count(w.pane));
  EXPECT_GT(pids[w.pane], 0u);
  // Each window here has a single pane, so there are as many pids as windows.
  EXPECT_EQ(pids.size(), before + 1);
}

// Pausing and resuming must both succeed and leave the client answering; the two display calls
// also show that it takes a pane id as well as a window id.
TEST(TmuxCommands, PausesAndResumesPaneOutput) {
  Client c;
  ASSERT_TRUE(c.tmux);
  auto w = new_window(c, "cat");
  EXPECT_TRUE(c.rt.block_on(c.tmux->set_pane_output(w.pane, false)));
  EXPECT_TRUE(c.rt.block_on(c.tmux->set_pane_output(w.pane, true)));
  EXPECT_EQ(must(c.rt.block_on(c.tmux->display(w.pane, "#{pane_id}"))), w.pane);
  EXPECT_EQ(must(c.rt.block_on(c.tmux->display(w.window, "#{window_id}"))), w.window);
}

// A target is checked before it goes into a command line, so text after an id cannot become a
// second command. The last line proves that the server outlived all the attempts.
TEST(TmuxCommands, RejectsIdsThatAreNotIds) {
  Client c;
  ASSERT_TRUE(c.tmux);
  auto r = c.rt.block_on(c.tmux->send_bytes(tmux::Meant{"%0; kill-server", "surface:1"}, "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid tmux pane id: \"%0; kill-server\"");
  EXPECT_FALSE(c.rt.block_on(c.tmux->kill_window({"@1 ; kill-server", "surface:1"})));
  // "=tarn" is a target tmux itself understands, but it names a session and is neither a window id
  // nor a pane id.
  EXPECT_FALSE(c.rt.block_on(c.tmux->if_meant({"=tarn", "surface:1"}, "kill-server")));
  // One command, that ends where it seems to.
  EXPECT_FALSE(c.rt.block_on(c.tmux->if_meant({"@0", "surface:1"}, "kill-window -t @0 ; kill-server")));
  // An open quote would swallow whatever follows the command on its line.
  EXPECT_FALSE(c.rt.block_on(c.tmux->if_meant({"@0", "surface:1"}, "kill-window -t \"@0")));
  EXPECT_FALSE(c.rt.block_on(c.tmux->display("=tarn", "x")));
  EXPECT_EQ(c.cmd("display-message -p alive"), tarn_proto::Result<std::string>("alive"));
}

TEST(TmuxCommands, KillsWindowsAndToleratesMissingOnes) {
  Client c;
  ASSERT_TRUE(c.tmux);
  const auto before = must(c.rt.block_on(c.tmux->list_windows())).size();
  auto w = new_window(c, "exec sleep 600");
  ASSERT_TRUE(c.rt.block_on(c.tmux->set_window_option(w.window, "@tarn_surface", "surface:3")));
  // True means that this call killed the window; false means that there was nothing to kill, which
  // is not an error.
  EXPECT_EQ(must(c.rt.block_on(c.tmux->kill_window({w.window, "surface:3"}))), true);
  EXPECT_EQ(must(c.rt.block_on(c.tmux->list_windows())).size(), before);
  // Gone: nothing to do, and no error.
  EXPECT_EQ(must(c.rt.block_on(c.tmux->kill_window({w.window, "surface:3"}))), false);
}

// No client to send through: tmux is run directly, with the same check.
TEST(TmuxCommands, KillWindowFallsBackWhenNoClientComes) {
  tarn_test::TmuxTestServer server;
  server.tmux({"new-session", "-d", "-s", "tarn"});
  auto w = server.tmux1({"new-window", "-d", "-t", "tarn:", "-P", "-F", "#{window_id}", "exec sleep 600"});
  server.tmux({"set-option", "-w", "-t", w, "@tarn_surface", "surface:4"});
  async::Runtime rt(2);
  // One id a line, so a search for the id with its line feed cannot take "@1" for "@10".
  auto windows = [&] { return server.tmux({"list-windows", "-t", "tarn", "-F", "#{window_id}"}); };
  {
    // A handle whose supervision has stopped: every command fails at once.
    auto shared = std::make_shared<tmux::Shared>(server.config(), async::unbounded_channel<tmux::TmuxEvent>().first);
    shared->stop();
    Tmux t(shared, "tarn");
    // A wrong tag and a missing window both give false, and the window must still be listed after
    // the two calls.
    EXPECT_EQ(must(rt.block_on(t.kill_window({w, "surface:5"}))), false);
    EXPECT_EQ(must(rt.block_on(t.kill_window({"@99", "surface:4"}))), false);
    EXPECT_NE(windows().find(w + "\n"), std::string::npos);
    EXPECT_EQ(must(rt.block_on(t.kill_window({w, "surface:4"}))), true);
    EXPECT_EQ(windows().find(w + "\n"), std::string::npos);
  }
  server.kill_server();
  // A handle whose client never becomes ready, on a socket with no server.
  auto shared = std::make_shared<tmux::Shared>(server.config(), async::unbounded_channel<tmux::TmuxEvent>().first);
  Tmux t(shared, "tarn");
  auto start = async::Clock::now();
  auto r = rt.block_on(t.kill_window({"@4", "surface:4"}));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_FALSE(*r);  // "no server running"
  // The call waits at least 5 seconds for a client before it runs tmux directly, and then takes
  // the absent server to mean that the window is gone.
  EXPECT_GE(async::Clock::now() - start, 5s);
}

// A guarded command runs only where the window still carries the surface's
// tag, whatever the id and the tag hold; the check is exact.
TEST(TmuxCommands, GuardedCommandsRunOnlyOnTheTerminalMeant) {
  Client c;
  ASSERT_TRUE(c.tmux);
  // Holds characters with a meaning in tmux formats, tmux command lines, the shell and strftime,
  // and ends in a line feed that a trimming comparison would lose.
  const std::string hostile = "s#{window_id},x}y{z:1\"$HOME`id`\\ ; kill-server ##, #} %4 %% '\n";
  auto a = new_window(c, "exec sleep 600");
  auto b = new_window(c, "exec sleep 600");
  auto bare = new_window(c, "exec sleep 600");
  c.server.tmux({"set-option", "-w", "-t", a.window, "@tarn_surface", "surface:1"});
  c.server.tmux({"set-option", "-w", "-t", b.window, "@tarn_surface", hostile});
  // tmux reads the format against its current window when a target is not
  // there: the tagged one is current.
  c.server.tmux({"select-window", "-t", a.window});

  struct Case {
    tmux::Meant meant;
    std::string window;  // where it runs; empty: nowhere
  };
  // Near misses matter most: "surface:1x" and "surface:" rule out prefix matches, an empty surface
  // must not match a window without a tag, and the hostile tag less its last character must fail
  // too.
  const std::vector<Case> cases = {
      {{a.window, "surface:1"}, a.window},
      {{a.pane, "surface:1"}, a.window},
      {{a.window, "surface:2"}, ""},
      {{a.window, "surface:1x"}, ""},
      {{a.window, "surface:"}, ""},
      {{a.window, ""}, ""},
      {{bare.window, ""}, ""},
      {{"@9999", "surface:1"}, ""},
      {{"%9999", "surface:1"}, ""},
      {{b.pane, "surface:1"}, ""},
      {{b.window, hostile}, b.window},
      {{b.pane, hostile}, b.window},
      {{b.window, hostile.substr(0, hostile.size() - 1)}, ""},
      {{b.window, "s"}, ""},
  };
  int n = 0;
  for (const auto& k : cases) {
    // Each case writes its own number, so a value left by an earlier case cannot pass for this
    // one.
    const std::string mark = std::to_string(++n);
    SCOPED_TRACE(k.meant.target + " " + text::debug_quote(k.meant.surface));
    for (const auto& w : {a.window, b.window, bare.window})
      c.server.tmux({"set-option", "-w", "-u", "-t", w, "@probe"});
    // The guarded command names the same target as the guard. A mismatch is a successful result
    // holding false, not an error.
    auto ran = c.rt.block_on(c.tmux->if_meant(k.meant, "set-option -w -t " + k.meant.target + " @probe " + mark));
    ASSERT_TRUE(ran) << ran.error().full();
    EXPECT_EQ(*ran, !k.window.empty());
    // All three windows are looked at, so a command that ran in the wrong one is caught as well;
    // an unset option prints nothing.
    for (const auto& w : {a.window, b.window, bare.window})
      EXPECT_EQ(c.server.tmux({"show-options", "-w", "-v", "-t", w, "@probe"}), w == k.window ? mark + "\n" : "")
          << w;
  }
  // The client's replies stay in step.
  EXPECT_EQ(c.cmd("display-message -p next"), tarn_proto::Result<std::string>("next"));

  // The operations the daemon acts through.
  auto cat = new_window(c, "stty -echo; cat > " + (c.server.dir() / "typed").string());
  c.server.tmux({"set-option", "-w", "-t", cat.window, "@tarn_surface", "surface:7"});
  // The window is tagged surface:7, so each operation meant for surface:8 must fail before it has
  // any effect.
  auto refused = c.rt.block_on(c.tmux->send_bytes(tmux::Meant{cat.pane, "surface:8"}, "no\r"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            cat.pane + " is not the terminal of surface:8 any more (its window is gone or was made again)");
  EXPECT_FALSE(c.rt.block_on(c.tmux->send_named_key(tmux::Meant{cat.pane, "surface:8"}, "Enter")));
  EXPECT_FALSE(c.rt.block_on(c.tmux->resize_window(tmux::Meant{cat.window, "surface:8"}, 30, 10)));
  EXPECT_FALSE(c.rt.block_on(c.tmux->set_window_option(tmux::Meant{cat.window, "surface:8"}, "@tarn_title", "x")));
  EXPECT_FALSE(c.rt.block_on(c.tmux->clear_history(tmux::Meant{cat.pane, "surface:8"})));
  // Unlike the operations above, a guarded read answers a mismatch with an empty optional rather
  // than an error.
  EXPECT_EQ(must(c.rt.block_on(c.tmux->read_if_meant(tmux::Meant{cat.pane, "surface:8"}, "capture-pane -p -t " + cat.pane))),
            std::nullopt);
  ASSERT_TRUE(c.rt.block_on(c.tmux->send_bytes(tmux::Meant{cat.pane, "surface:7"}, "yes")));
  ASSERT_TRUE(c.rt.block_on(c.tmux->send_named_key(tmux::Meant{cat.pane, "surface:7"}, "Enter")));
  ASSERT_TRUE(c.rt.block_on(c.tmux->resize_window(tmux::Meant{cat.window, "surface:7"}, 30, 10)));
  ASSERT_TRUE(c.rt.block_on(c.tmux->set_window_option(tmux::Meant{cat.window, "surface:7"}, "@tarn_title", "a\tb")));
  ASSERT_TRUE(c.rt.block_on(c.tmux->clear_history(tmux::Meant{cat.pane, "surface:7"})));
  // Exactly "yes" and a line feed: the refused "no" left nothing behind and the named Enter ended
  // the line.
  EXPECT_TRUE(tarn_test::eventually([&] { return tarn_test::read_file(c.server.dir() / "typed") == "yes\n"; }));
  EXPECT_EQ(must(c.rt.block_on(c.tmux->display(cat.window, "#{window_width}x#{window_height} #{@tarn_title}"))),
            "30x10 a b");
  auto read = must(c.rt.block_on(c.tmux->read_if_meant(tmux::Meant{cat.pane, "surface:7"}, "display-message -p -t " + cat.pane + " \"#{pane_id}\"")));
  EXPECT_EQ(read, std::optional<std::string>(cat.pane));
  // A surface with "%" in it, which display-message's strftime would eat.
  c.server.tmux({"set-option", "-w", "-t", cat.window, "@tarn_surface", "%4 %% 100%"});
  read = must(c.rt.block_on(c.tmux->read_if_meant(tmux::Meant{cat.window, "%4 %% 100%"}, "display-message -p -t " + cat.pane + " \"#{pane_id}\"")));
  EXPECT_EQ(read, std::optional<std::string>(cat.pane));
  EXPECT_TRUE(must(c.rt.block_on(c.tmux->if_meant(tmux::Meant{cat.pane, "%4 %% 100%"}, "clear-history -t " + cat.pane))));
  // This differs from the tag only in having "%" for "%%", which is what a comparison after
  // percent expansion would let through.
  EXPECT_FALSE(must(c.rt.block_on(c.tmux->if_meant(tmux::Meant{cat.pane, "%4 % 100%"}, "clear-history -t " + cat.pane))));
}

// tmux started again numbers its windows and panes from the start again:
// an id learnt from the server that died names another terminal now, and
// neither a kill nor a key meant for the old one reaches it.
TEST(TmuxCommands, AnIdFromAServerThatDiedReachesNothingOnTheNextOne) {
  Client c;
  ASSERT_TRUE(c.tmux);
  auto old = new_window(c, "exec sleep 600");
  c.server.tmux({"set-option", "-w", "-t", old.window, "@tarn_surface", "surface:1"});
  c.server.kill_server();
  // The supervisor brings the server and the session back; windows made on
  // it until the old ids are taken, each another terminal's.
  ASSERT_TRUE(c.wait_event([](const tmux::TmuxEvent& e) {
    return std::holds_alternative<tmux::TmuxEvent::ClientExited>(e.kind);
  }));
  // The exit event only tells that the old client is gone; this command has to be answered by the
  // new one before windows are made.
  ASSERT_TRUE(c.cmd("display-message -p back"));
  // Windows and panes are numbered separately, so the two old ids may turn up on different new
  // windows.
  std::optional<Window> same_window, same_pane;
  for (int i = 0; i < 20 && (!same_window || !same_pane); ++i) {
    auto w = new_window(c, "stty -echo; cat > " + (c.server.dir() / ("typed" + std::to_string(i))).string());
    // Tags start at surface:10, so none of the new windows carries the old surface:1.
    c.server.tmux({"set-option", "-w", "-t", w.window, "@tarn_surface", "surface:" + std::to_string(10 + i)});
    if (w.window == old.window) same_window = w;
    if (w.pane == old.pane) same_pane = w;
  }
  ASSERT_TRUE(same_window && same_pane) << old.window << " " << old.pane;

  EXPECT_EQ(must(c.rt.block_on(c.tmux->kill_window({old.window, "surface:1"}))), false);
  EXPECT_FALSE(c.rt.block_on(c.tmux->send_bytes(tmux::Meant{old.pane, "surface:1"}, "typed\r")));
  // The window that now has the old id survived the kill.
  EXPECT_EQ(must(c.rt.block_on(c.tmux->display(same_window->window, "#{window_id}"))), old.window);
  // Gives a stray key time to reach cat and its file; without the pause an empty file would prove
  // little.
  std::this_thread::sleep_for(200ms);
  // Numbers beyond the last window made have no file and are expected to read as empty too.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(tarn_test::read_file(c.server.dir() / ("typed" + std::to_string(i))), "");
  // Unguarded, as before, the kill would have reached it.
  EXPECT_TRUE(c.cmd("kill-window -t " + old.window));
}

// Text from users goes into command lines quoted: it can neither run
// commands nor add tmux commands, and the replies stay in step.
TEST(TmuxCommands, TitlesAndDirectoriesCannotInject) {
  Client c;
  ASSERT_TRUE(c.tmux);
  auto marker = c.server.dir() / "injected";
  // In turn: a tmux format job, a line feed that would start a second command, a quote that would
  // end the argument, and shell substitutions. All but the second would create the marker file.
  const std::string titles[] = {
      "#(touch " + marker.string() + ")",
      "evil\ndisplay-message -p injected",
      "x\" ; run-shell \"touch " + marker.string(),
      "$(touch " + marker.string() + ") `touch " + marker.string() + "`",
  };
  const auto before = must(c.rt.block_on(c.tmux->list_windows())).size();
  // The directory's own name looks like a format job, so the quoting of -c is put to the test as
  // well.
  auto dir = c.server.dir() / "#(touch x)";
  std::filesystem::create_directories(dir);
  for (const auto& title : titles) {
    // The raw title, not sanitized, to show the quoting alone holds.
    auto line = "new-window -d -P -F '#{window_id}' -n " + tmux::format_quote(title) +
                " -c " + tmux::format_quote(dir.string()) + " 'exec sleep 600'";
    auto window = c.cmd(line);
    ASSERT_TRUE(window) << window.error().full();
    ASSERT_TRUE(tmux::valid_window_id(*window)) << *window;
    ASSERT_TRUE(c.rt.block_on(c.tmux->set_window_option(*window, "@tarn_title", title)));
    // A title that slipped in a command of its own would leave a surplus reply, and this call
    // would read that instead of "next".
    EXPECT_EQ(c.cmd("display-message -p next"), tarn_proto::Result<std::string>("next"));
    auto name = must(c.rt.block_on(c.tmux->display(*window, "#{window_name}")));
    if (title.find('\n') == std::string::npos) {
      EXPECT_EQ(name, title);
    }
    // A line feed inside a format comes back as one, so the command line carried it without being
    // cut in two.
    EXPECT_EQ(must(c.rt.block_on(c.tmux->display(*window, "a\n#{window_id}"))), "a\n" + *window);
    // The path is that of the process running in the pane, which may not have started yet.
    EXPECT_TRUE(tarn_test::eventually([&] {
      return must(c.rt.block_on(c.tmux->display(*window, "#{pane_current_path}"))) == dir.string();
    }));
  }
  // Jobs run in the background, so the marker could appear late; its absence only counts after a
  // wait.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(must(c.rt.block_on(c.tmux->list_windows())).size(), before + std::size(titles));
}

}  // namespace

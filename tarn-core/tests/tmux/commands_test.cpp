#include "tarn_core/text/text.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tmux/fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tarn_core;
namespace text = tarn_core::text;
using namespace std::chrono_literals;
using tarn_test::Client;
using tmux::Tmux;

namespace {

struct Window {
  std::string window, pane;
};

// A window of the session running a shell command.
Window new_window(Client& c, const std::string& shell_command) {
  auto r = c.cmd("new-window -d -P -F '#{window_id} #{pane_id}' " + tmux::shell_quote(shell_command));
  EXPECT_TRUE(r) << (r ? "" : r.error().full());
  if (!r) return {};
  auto blank = r->find(' ');
  return {r->substr(0, blank), r->substr(blank + 1)};
}

template <class T>
T must(tarn_proto::Result<T> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().full());
  if (!r) return T{};
  return std::move(*r);
}

std::string screen(Client& c, const std::string& pane) {
  return must(c.rt.block_on(c.tmux->read_screen(pane, std::nullopt, false)));
}

bool screen_shows(Client& c, const std::string& pane, const std::string& text) {
  return tarn_test::eventually([&] { return screen(c, pane).find(text) != std::string::npos; });
}

TEST(TmuxCommands, SendsBytesInChunksAndNamedKeys) {
  Client c;
  ASSERT_TRUE(c.tmux);
  auto out = c.server.dir() / "typed";
  auto w = new_window(c, "stty raw -echo; head -c 2600 > " + out.string() + "; exec sleep 600");
  std::string bytes;
  for (int i = 0; i < 2600; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  bytes[5] = '\x1b';
  bytes[6] = '\0';
  EXPECT_TRUE(c.rt.block_on(c.tmux->send_bytes(w.pane, "")));
  ASSERT_TRUE(c.rt.block_on(c.tmux->send_bytes(w.pane, bytes)));
  ASSERT_TRUE(tarn_test::eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(out, ec) == bytes.size();
  }));
  std::ifstream f(out, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(got, bytes);

  auto cat = new_window(c, "cat");
  ASSERT_TRUE(c.rt.block_on(c.tmux->send_bytes(cat.pane, "hello")));
  ASSERT_TRUE(c.rt.block_on(c.tmux->send_named_key(cat.pane, "Enter")));
  EXPECT_TRUE(screen_shows(c, cat.pane, "hello\nhello"));
  auto bad = c.rt.block_on(c.tmux->send_named_key(cat.pane, "Hyper+x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown key name: Hyper+x");
  ASSERT_TRUE(c.rt.block_on(c.tmux->send_named_key(cat.pane, "ctrl+d")));
}

TEST(TmuxCommands, ReadsScreensAndRanges) {
  Client c;
  ASSERT_TRUE(c.tmux);
  auto w = new_window(c, "seq 1 80; exec sleep 600");
  ASSERT_TRUE(screen_shows(c, w.pane, "80"));
  EXPECT_EQ(must(c.rt.block_on(c.tmux->read_screen(w.pane, 3u, false))), "78\n79\n80");
  auto visible = screen(c, w.pane);
  EXPECT_TRUE(visible.starts_with("32\n")) << visible;  // 50 rows: 31 lines went to history
  EXPECT_TRUE(visible.ends_with("\n80"));
  auto all = must(c.rt.block_on(c.tmux->read_screen(w.pane, std::nullopt, true)));
  EXPECT_TRUE(all.starts_with("1\n2\n")) << all.substr(0, 20);
  EXPECT_EQ(must(c.rt.block_on(c.tmux->read_screen(w.pane, 40u, true))).substr(0, 3), "41\n");

  auto range = must(c.rt.block_on(c.tmux->capture_range(w.pane, std::string("-"), std::string("2"), false, false)));
  EXPECT_TRUE(range.starts_with("1\n2\n")) << range;
  auto bad = c.rt.block_on(c.tmux->capture_range(w.pane, std::string("abc"), std::string("x\"y"), false, false));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "-S takes a line number or '-', not \"abc\"");
  bad = c.rt.block_on(c.tmux->capture_range(w.pane, std::string("0"), std::string("x\"y"), true, true));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "-E takes a line number or '-', not \"x\\\"y\"");

  ASSERT_TRUE(c.rt.block_on(c.tmux->clear_history(w.pane)));
  auto after = must(c.rt.block_on(c.tmux->read_screen(w.pane, std::nullopt, true)));
  EXPECT_TRUE(after.starts_with("32\n")) << after.substr(0, 20);
}

TEST(TmuxCommands, SnapshotsRepaintMainAndAlternateScreens) {
  Client c;
  ASSERT_TRUE(c.tmux);
  auto w = new_window(c, "printf 'one\\n\\033[31mred\\033[0m\\n'; exec sleep 600");
  ASSERT_TRUE(screen_shows(c, w.pane, "red"));
  auto snap = must(c.rt.block_on(c.tmux->snapshot(w.pane)));
  EXPECT_EQ(snap.cols, 200);
  EXPECT_EQ(snap.rows, 50);
  EXPECT_TRUE(snap.data.starts_with("\x1b[2J\x1b[Hone\r\n\x1b[31mred")) << text::debug_quote(snap.data.substr(0, 40));
  EXPECT_TRUE(snap.data.ends_with("\x1b[0J\x1b[3;1H")) << snap.data.substr(snap.data.size() - 20);

  auto alt = new_window(c, "seq 1 60; printf '\\033[?1049h\\033[Hfull screen'; exec sleep 600");
  ASSERT_TRUE(screen_shows(c, alt.pane, "full screen"));
  auto asnap = must(c.rt.block_on(c.tmux->snapshot_with_history(alt.pane, 100)));
  EXPECT_TRUE(asnap.data.starts_with("\x1b[?1049h\x1b[Hfull screen\r\n")) << asnap.data.substr(0, 30);
  EXPECT_EQ(asnap.data.find("\n1\r\n"), std::string::npos);  // no history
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
  ASSERT_TRUE(c.rt.block_on(c.tmux->set_window_option(w.window, "@tarn_surface", "surface:3")));
  ASSERT_TRUE(c.rt.block_on(c.tmux->set_window_option(w.window, "@tarn_workspace", "workspace:1")));
  // A title cannot forge rows or fields of the tab-separated list.
  ASSERT_TRUE(c.rt.block_on(c.tmux->set_window_option(w.window, "@tarn_title", "a\tb\nc\r$(x) `y` #(z)")));
  auto rows = must(c.rt.block_on(c.tmux->list_windows()));
  ASSERT_EQ(rows.size(), before + 1);
  EXPECT_EQ(rows[0].surface, std::nullopt);
  const auto& row = rows.back();
  EXPECT_EQ(row.window_id, w.window);
  EXPECT_EQ(row.pane_id, w.pane);
  EXPECT_EQ(row.surface, "surface:3");
  EXPECT_EQ(row.workspace, "workspace:1");
  EXPECT_EQ(row.title, "a b c $(x) `y` #(z)");
  EXPECT_EQ(row.width, 200);
  EXPECT_EQ(row.height, 50);
  EXPECT_TRUE(row.current_command);  // sh, or sleep once it has exec'd
  EXPECT_EQ(row.agent_session, std::nullopt);
  EXPECT_GT(row.activity, 0u);

  auto bad = c.rt.block_on(c.tmux->set_window_option(w.window, "@x y", "v"));
  EXPECT_FALSE(bad);

  auto pids = must(c.rt.block_on(c.tmux->pane_pids()));
  ASSERT_TRUE(pids.count(w.pane));
  EXPECT_GT(pids[w.pane], 0u);
  EXPECT_EQ(pids.size(), before + 1);
}

TEST(TmuxCommands, PausesAndResumesPaneOutput) {
  Client c;
  ASSERT_TRUE(c.tmux);
  auto w = new_window(c, "cat");
  EXPECT_TRUE(c.rt.block_on(c.tmux->set_pane_output(w.pane, false)));
  EXPECT_TRUE(c.rt.block_on(c.tmux->set_pane_output(w.pane, true)));
  EXPECT_EQ(must(c.rt.block_on(c.tmux->display(w.pane, "#{pane_id}"))), w.pane);
  EXPECT_EQ(must(c.rt.block_on(c.tmux->display(w.window, "#{window_id}"))), w.window);
}

TEST(TmuxCommands, RejectsIdsThatAreNotIds) {
  Client c;
  ASSERT_TRUE(c.tmux);
  auto r = c.rt.block_on(c.tmux->send_bytes("%0; kill-server", "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid tmux pane id: \"%0; kill-server\"");
  EXPECT_FALSE(c.rt.block_on(c.tmux->kill_window("@1 ; kill-server")));
  EXPECT_FALSE(c.rt.block_on(c.tmux->display("=tarn", "x")));
  EXPECT_EQ(c.cmd("display-message -p alive"), tarn_proto::Result<std::string>("alive"));
}

TEST(TmuxCommands, KillsWindowsAndToleratesMissingOnes) {
  Client c;
  ASSERT_TRUE(c.tmux);
  const auto before = must(c.rt.block_on(c.tmux->list_windows())).size();
  auto w = new_window(c, "exec sleep 600");
  EXPECT_TRUE(c.rt.block_on(c.tmux->kill_window(w.window)));
  EXPECT_EQ(must(c.rt.block_on(c.tmux->list_windows())).size(), before);
  // tmux refuses the command; the direct run says "can't find window".
  EXPECT_TRUE(c.rt.block_on(c.tmux->kill_window(w.window)));
}

TEST(TmuxCommands, KillWindowFallsBackWhenNoClientComes) {
  tarn_test::TmuxTestServer server;
  server.tmux({"new-session", "-d", "-s", "tarn"});
  server.kill_server();
  async::Runtime rt(2);
  // A handle whose client never becomes ready, on a socket with no server.
  auto shared = std::make_shared<tmux::Shared>(server.config(), async::unbounded_channel<tmux::TmuxEvent>().first);
  Tmux t(shared, "tarn");
  auto start = async::Clock::now();
  auto r = rt.block_on(t.kill_window("@4"));
  EXPECT_TRUE(r) << r.error().full();  // "no server running"
  EXPECT_GE(async::Clock::now() - start, 5s);
}

// Text from users goes into command lines quoted: it can neither run
// commands nor add tmux commands, and the replies stay in step.
TEST(TmuxCommands, TitlesAndDirectoriesCannotInject) {
  Client c;
  ASSERT_TRUE(c.tmux);
  auto marker = c.server.dir() / "injected";
  const std::string titles[] = {
      "#(touch " + marker.string() + ")",
      "evil\ndisplay-message -p injected",
      "x\" ; run-shell \"touch " + marker.string(),
      "$(touch " + marker.string() + ") `touch " + marker.string() + "`",
  };
  const auto before = must(c.rt.block_on(c.tmux->list_windows())).size();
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
    EXPECT_EQ(c.cmd("display-message -p next"), tarn_proto::Result<std::string>("next"));
    auto name = must(c.rt.block_on(c.tmux->display(*window, "#{window_name}")));
    if (title.find('\n') == std::string::npos) {
      EXPECT_EQ(name, title);
    }
    EXPECT_EQ(must(c.rt.block_on(c.tmux->display(*window, "a\n#{window_id}"))), "a\n" + *window);
    EXPECT_TRUE(tarn_test::eventually([&] {
      return must(c.rt.block_on(c.tmux->display(*window, "#{pane_current_path}"))) == dir.string();
    }));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(must(c.rt.block_on(c.tmux->list_windows())).size(), before + std::size(titles));
}

}  // namespace

// Typing into real terminals, reading their screens and storing uploads,
// through dispatch() against a private tmux.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "rpc/harness.hpp"

namespace {

using tarn_test::RpcHarness;

using tarn_test::read_file;

// The "text" of a read_screen answer, or the whole line when there is none.
std::string screen(RpcHarness& h, const std::string& params) {
  // The params text is spliced in unquoted, so it must be a complete JSON value. The id is fixed
  // at 1, which is why the error lines in the ScreenRanges table all carry "id":1.
  std::string line = h.call(R"({"id":1,"method":"term.read_screen","params":)" + params + "}");
  auto v = tarn_proto::json::parse_value(line);
  // A refused request has no "result", so the raw line comes back instead of a crash on a missing
  // key. ScreenRanges uses this to hold texts and errors in one table.
  if (!v || !v->contains("result")) return line;
  return (*v)["result"]["text"].get<std::string>();
}

// Tells which program runs in the surface's pane right now. Tests poll it to learn that a start
// command has reached its last step; a surface without a terminal gives "", which a poll takes as
// "not yet".
std::string command_of(RpcHarness& h, const std::string& surface) {
  auto t = h.term(surface);
  return t ? h.client.server.tmux1({"display-message", "-p", "-t", t->pane, "#{pane_current_command}"}) : "";
}

TEST(RpcInput, TypeKeysAndRead) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  h.script({
      {R"({"id":1,"method":"workspace.new","params":{"name":"t"}})",
       R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
  });
  // Both notices from creating the workspace are taken here, so that the two checks at the end of
  // the test see just what typing and reading raise.
  ASSERT_TRUE(h.took_tree_notice());
  ASSERT_TRUE(h.took_dirty_notice());
  // No surface is named, so the request falls to surface:1. The \n stands in a raw string and is a
  // JSON escape: the daemon gets a real line feed, which enters the line.
  h.script({
      {R"({"id":2,"method":"term.send","params":{"text":"echo tarn-$((6*7))\n"}})",
       R"({"id":2,"result":{"surface":"surface:1"}})"},
  });
  // The shell answers in its own time, after term.send has returned, so the screen is polled
  // rather than read once.
  ASSERT_TRUE(tarn_test::eventually([&] { return screen(h, "{}").find("tarn-42") != std::string::npos; }))
      << screen(h, "{}");
  // The typed line shows "tarn-$((6*7))"; only the shell's answer holds tarn-42.
  // Without a line feed nothing is entered until Enter is pressed by name.
  h.script({
      {R"({"id":3,"method":"term.send","params":{"surface":"1","text":"echo ke''yed"}})",
       R"({"id":3,"result":{"surface":"surface:1"}})"},
      {R"({"id":4,"method":"term.send_key","params":{"key":"Enter"}})", R"({"id":4,"result":{"surface":"surface:1"}})"},
  });
  // The shell drops the two quotes inside ke''yed, so the typed line never contains "keyed".
  // Finding it proves that Enter ran the command.
  ASSERT_TRUE(tarn_test::eventually([&] { return screen(h, "{}").find("keyed") != std::string::npos; }))
      << screen(h, "{}");
  // Empty text is accepted. The surface is looked up before the other params are judged: id 9
  // lacks its text and id 11 has a bad start, yet both get not_found. A key of the wrong type (id
  // 7) counts as missing.
  h.script({
      {R"({"id":5,"method":"term.send","params":{"text":""}})", R"({"id":5,"result":{"surface":"surface:1"}})"},
      {R"({"id":6,"method":"term.send_key","params":{"key":"ctrl+shift+nosuch"}})",
       R"({"id":6,"error":{"code":"invalid_params","message":"unknown key name: ctrl+shift+nosuch"}})"},
      {R"({"id":7,"method":"term.send_key","params":{"key":5}})",
       R"({"id":7,"error":{"code":"invalid_params","message":"key required"}})"},
      {R"({"id":8,"method":"term.send"})", R"({"id":8,"error":{"code":"invalid_params","message":"text required"}})"},
      {R"({"id":9,"method":"term.send","params":{"surface":"9"}})",
       R"({"id":9,"error":{"code":"not_found","message":"surface not found"}})"},
      {R"({"id":10,"method":"term.send_key","params":{"surface":"surface:9","key":"x"}})",
       R"({"id":10,"error":{"code":"not_found","message":"surface not found"}})"},
      {R"({"id":11,"method":"term.read_screen","params":{"surface":"9","start":"abc"}})",
       R"({"id":11,"error":{"code":"not_found","message":"surface not found"}})"},
      {R"({"id":12,"method":"term.clear_history","params":{"surface":"9"}})",
       R"({"id":12,"error":{"code":"not_found","message":"surface not found"}})"},
      {R"({"id":13,"method":"term.clear_history"})", R"({"id":13,"result":{"surface":"surface:1"}})"},
  });
  // Typing, reading, clearing the history and all the refusals above leave the tree and the saved
  // state alone, so neither notice may have been raised.
  EXPECT_FALSE(h.took_tree_notice());
  EXPECT_FALSE(h.took_dirty_notice());
}

TEST(RpcInput, ScreenRanges) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  // A fixed size of 10 rows makes the visible lines predictable. The closing exec keeps the pane
  // alive, and as sleep starts after seq has ended, seeing "sleep" below means that all 60 numbers
  // were written.
  h.script({{R"({"id":1,"method":"workspace.new","params":{"rows":10,"cols":40,"command":"seq 1 60; exec sleep 600"}})",
             R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"}});
  ASSERT_TRUE(tarn_test::eventually([&] { return command_of(h, "surface:1") == "sleep"; }));
  std::string all;
  // The whole history as one text, "1\n2\n" up to "60", with no line feed at the end.
  for (int i = 1; i <= 60; ++i) all += (i > 1 ? "\n" : "") + std::to_string(i);
  // 60 lines and the cursor's empty row: the screen shows 52 to 60.
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "52\n53\n54\n55\n56\n57\n58\n59\n60"},
      {R"({"lines":2})", "59\n60"},
      {R"({"lines":0})", ""},
      {R"({"lines":"2"})", "52\n53\n54\n55\n56\n57\n58\n59\n60"},
      {R"({"scrollback":true})", all},
      {R"({"scrollback":true,"lines":5})", "56\n57\n58\n59\n60"},
      {R"({"scrollback":"true","lines":3})", "58\n59\n60"},
      {R"({"start":0,"end":0})", "52"},
      {R"({"start":-1,"end":"-1"})", "51"},
      {R"({"start":"+1","end":1})", "53"},
      {R"({"start":"-","end":-51,"lines":1,"scrollback":true})", "1"},
      {R"({"start":"abc","end":"xyz"})",
       R"({"id":1,"error":{"code":"invalid_params","message":"bad line abc: use a number or '-'"}})"},
      {R"({"start":"-","end":"1-"})",
       R"({"id":1,"error":{"code":"invalid_params","message":"bad line 1-: use a number or '-'"}})"},
      {R"({"start":1.5})", R"({"id":1,"error":{"code":"invalid_params","message":"bad line 1.5: use a number or '-'"}})"},
      {R"({"end":"99999999999999999999"})",
       R"({"id":1,"error":{"code":"invalid_params","message":"bad line 99999999999999999999: use a number or '-'"}})"},
      {R"({"start":null,"end":true})", "52\n53\n54\n55\n56\n57\n58\n59\n60"},
  };
  // Row n counts from the top of the screen and holds 52 + n here: 0 is 52, 1 is 53, -1 is 51 and
  // -51 is 1, while "-" starts at the oldest line. A range wins over "lines" and "scrollback": the
  // case ending at -51 gives "1", not "60". Numbers may come as strings, but fractions and
  // overflowing values are refused, and with two bad ends the start is reported. A null or boolean
  // end is ignored, as is a "lines" that is a string.
  for (const auto& [params, want] : cases) EXPECT_EQ(screen(h, params), want) << params;
  // Range mode gives tmux's text as it is, blank rows included.
  std::string joined = screen(h, R"({"join":true})");
  // Nine numbers and the cursor's empty tenth row: that row is the line feed after 60, which the
  // plain reads above leave out.
  EXPECT_EQ(joined, "52\n53\n54\n55\n56\n57\n58\n59\n60\n") << joined;
  // seq writes no colours, so asking for escape sequences adds nothing to the row.
  std::string escaped = screen(h, R"({"escape":true,"start":0,"end":0})");
  EXPECT_EQ(escaped, "52");
  h.script({{R"({"id":2,"method":"term.clear_history"})", R"({"id":2,"result":{"surface":"surface:1"}})"}});
  // Though 100 lines are asked for, just the visible nine come back: clearing drops what had
  // scrolled off and leaves the screen as it was.
  EXPECT_EQ(screen(h, R"({"scrollback":true,"lines":100})"), "52\n53\n54\n55\n56\n57\n58\n59\n60");
}

TEST(RpcInput, LongTextArrivesWhole) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  auto out = h.client.server.dir() / "typed";
  // Raw mode without echo hands the bytes to head as typed, with carriage returns intact. head
  // ends after 2500 bytes, and exec puts it in the shell's place.
  nlohmann::json made = {{"id", 1},
                         {"method", "workspace.new"},
                         {"params", {{"command", "stty raw -echo; exec head -c 2500 > '" + out.string() + "'"}}}};
  ASSERT_EQ(h.call(made.dump()), R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})");
  // stty runs before head, so once head is the pane's command the terminal is known to be raw.
  // Text typed earlier could still be changed or echoed.
  ASSERT_TRUE(tarn_test::eventually([&] { return command_of(h, "surface:1") == "head"; }));
  // Three send-keys commands of 1024, 1024 and 452 bytes; line feeds are
  // typed as carriage returns, which a raw terminal passes on unchanged.
  std::string text;
  // Every 50th byte is a line feed (positions 49, 99 and so on), the others run through the
  // alphabet, so a lost or swapped chunk shows up in the comparison.
  for (int i = 0; text.size() < 2500; ++i) text += i % 50 == 49 ? std::string("\n") : std::string(1, char('a' + i % 26));
  // Two two-byte UTF-8 characters take the place of four letters at 1000 to 1003. The nearest line
  // feeds sit at 999 and 1049, so the length stays 2500 and none of them is lost.
  text.replace(1000, 4, "\xc3\xa9\xc3\xa9");
  ASSERT_EQ(text.size(), 2500u);
  nlohmann::json send = {{"id", 2}, {"method", "term.send"}, {"params", {{"text", text}}}};
  EXPECT_EQ(h.call(send.dump()), R"({"id":2,"result":{"surface":"surface:1"}})");
  ASSERT_TRUE(tarn_test::eventually([&] { return read_file(out).size() >= 2500; })) << read_file(out).size();
  std::string want = text;
  // One carriage return per line feed, so the expected text keeps its length.
  std::replace(want.begin(), want.end(), '\n', '\r');
  EXPECT_EQ(read_file(out), want);
}

// The exact command lines of term.send, seen by a control client that
// records every line and answers each with an empty reply.
tarn_core::async::Task<void> record_lines(tarn_core::async::Receiver<tarn_core::tmux::TmuxCmd> rx,
                                          std::shared_ptr<std::vector<std::string>> lines) {
  // The loop runs until recv() yields nothing, so whoever starts this task must give up the sender
  // to end it.
  while (auto cmd = co_await rx.recv()) {
    lines->push_back(cmd->line);
    // One empty success for each command the line holds, as cmd->commands counts them, because a
    // single line may join several with ";".
    cmd->reply.send(std::vector<tarn_proto::Result<std::string>>(cmd->commands, tarn_proto::Result<std::string>("")));
  }
}

// The tmux server's own memory (its heap, not the pages it shares with
// other processes), in bytes.
std::size_t anonymous_memory(const std::string& pid) {
  // The kernel gives the value in kB: "RssAnon:  2048 kB" loses its first 8 characters, stoull
  // skips the blanks and stops at the unit, and 2048 * 1024 is returned. A missing file or line
  // gives 0.
  std::ifstream f("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) * 1024;
  return 0;
}

// The error_code overload keeps file_size from throwing, so a file that does not exist yet counts
// as empty and the caller can go on polling.
std::uintmax_t bytes_in(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// What typing leaves in the tmux server once it is typed: for text typed
// through the daemon, no more than for the same text typed bare (send-keys
// -H commands of 1 KiB from a control client), give or take. Each kind of
// typing is done once before it is measured, so what tmux grows by the
// first time it carries text falls on neither.
TEST(RpcInput, TypingLeavesTmuxNoMoreThanTypingBare) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  // Two terminals that take in what is typed as it comes, so none of it
  // waits in tmux when the memory is read.
  const auto bare_out = h.client.server.dir() / "bare", ours_out = h.client.server.dir() / "ours";
  for (const auto& out : {bare_out, ours_out}) {
    // With echo off and cat writing to a file, nothing typed returns to the pane, where it would
    // add to the screen and history that tmux holds.
    nlohmann::json made = {{"id", 1},
                           {"method", "workspace.new"},
                           {"params", {{"command", "stty raw -echo; exec cat > '" + out.string() + "'"}}}};
    ASSERT_NE(h.call(made.dump()).find("\"result\""), std::string::npos);
  }
  ASSERT_TRUE(tarn_test::eventually([&] { return command_of(h, "surface:1") == "cat" && command_of(h, "surface:2") == "cat"; }));
  const std::string bare_pane = h.term("surface:1")->pane;
  // The pid of the tmux server itself, not of a program in a pane; it names the /proc entry to
  // read.
  const std::string tmux_pid = h.client.server.tmux1({"display-message", "-p", "#{pid}"});

  std::size_t bare_typed = 0, ours_typed = 0;
  // An ASSERT that fails in here leaves the lambda, not the test. The totals are kept outside
  // because both files go on growing from call to call.
  auto type_bare = [&](std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t off = 0; off < n; off += 1024) {
      std::string line = "send-keys -t " + bare_pane + " -H";
      for (std::size_t i = off; i < std::min(n, off + 1024); ++i) {
        const char c = static_cast<char>('a' + i % 26);
        // Two hex digits per byte: 'a' is 0x61, so it adds " 61". The letters all lie below 0x80,
        // so the shift never meets a negative char.
        line += {' ', kHex[c >> 4], kHex[c & 15]};
      }
      ASSERT_TRUE(h.client.cmd(line));
    }
    bare_typed += n;
    // Returning only once cat has written everything means that no typed text is still on its way
    // when the caller reads the memory.
    ASSERT_TRUE(tarn_test::eventually([&] { return bytes_in(bare_out) == bare_typed; }));
  };
  auto type_ours = [&](std::size_t n) {
    std::string text(n, 'x');
    // The same letters in the same order as type_bare, so the two measurements differ in the route
    // alone.
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    nlohmann::json send = {{"id", 2}, {"method", "term.send"}, {"params", {{"surface", "surface:2"}, {"text", text}}}};
    ASSERT_EQ(h.call(send.dump()), R"({"id":2,"result":{"surface":"surface:2"}})");
    ours_typed += n;
    ASSERT_TRUE(tarn_test::eventually([&] { return bytes_in(ours_out) == ours_typed; }));
  };
  type_bare(64 * 1024);
  type_ours(64 * 1024);
  constexpr std::size_t kMiB = 1024 * 1024, kTyped = kMiB / 2;
  const std::size_t start = anonymous_memory(tmux_pid);
  // The order matters: the reading after the bare typing is also the starting point for the
  // daemon's, so each span holds one kind of typing.
  type_bare(kTyped);
  const std::size_t after_bare = anonymous_memory(tmux_pid);
  type_ours(kTyped);
  const std::size_t after_ours = anonymous_memory(tmux_pid);
  // With an unreadable /proc entry every reading would be 0, all growth would be 0 and the last
  // check would pass without having measured anything.
  ASSERT_GT(start, 0u);
  // The sizes are unsigned, so a server that shrank would wrap to a huge number; it counts as no
  // growth.
  const auto grew = [](std::size_t from, std::size_t to) { return to > from ? to - from : 0; };
  const std::size_t bare = grew(start, after_bare), ours = grew(after_bare, after_ours);
  // If bare typing grew tmux by 1 MiB, the daemon's may grow it by up to 7 MiB. If it grew by
  // nothing, the fixed 4 MiB still leaves room, eight times the text typed.
  EXPECT_LE(ours, 3 * bare + 4 * kMiB) << "tmux grew by " << ours / 1024 << " KiB for " << kTyped / 1024
                                         << " KiB typed through the daemon, " << bare / 1024 << " KiB typed bare";
}

TEST(RpcInput, SendLinesAndChunks) {
  using namespace tarn_core;
  async::Runtime rt{2};
  auto [events, unused] = async::unbounded_channel<tmux::TmuxEvent>();
  // No tmux runs in this test. The installed sender takes the place of the connection, and what is
  // sent through it reaches record_lines.
  auto shared = std::make_shared<tmux::Shared>(tmux::TmuxConfig{"unused", "tarn"}, events);
  auto [tx, rx] = async::unbounded_channel<tmux::TmuxCmd>();
  shared->install(std::move(tx));
  auto lines = std::make_shared<std::vector<std::string>>();
  async::spawn(rt.executor(), record_lines(std::move(rx), lines), "record lines");

  tree::SessionState st("h");
  tarn_proto::Workspace ws;
  ws.id = "workspace:1";
  tarn_proto::Pane pane;
  pane.id = "pane:1";
  pane.surfaces.push_back(tarn_proto::Surface{.id = "surface:1"});
  ws.panes.push_back(pane);
  ws.layout = tarn_proto::Layout{tarn_proto::layout::Pane{"pane:1"}};
  st.add_workspace(ws);
  // Ties the surface to window @1 and pane %1, the target that the expected lines below name.
  st.set_term("surface:1", "@1", "%1");
  auto inner = std::make_shared<daemon::Inner>(daemon::Config{}, std::move(st), tmux::Tmux(shared, "tarn"), nullptr);

  // Each line checks that %1 is still surface:1's before it types.
  auto guarded = [](const std::string& line) {
    return tmux::meant_guard({"%1", "surface:1"}) + " ; " + line;
  };
  // The list is emptied first, so what comes back belongs to this one request. record_lines stores
  // a line before it answers, so a line whose reply was awaited is already in the list.
  auto send = [&](std::string text) {
    lines->clear();
    tarn_proto::RpcRequest r{1, "term.send", {{"text", std::move(text)}}};
    auto response = rt.block_on(rpc::dispatch(inner, std::move(r)));
    EXPECT_FALSE(response.error);
    return *lines;
  };
  // 'l' is 6c, 's' is 73, and the line feed goes out as the carriage return 0d.
  EXPECT_EQ(send("ls\n"), std::vector<std::string>{guarded("send-keys -t %1 -H 6c 73 0d")});
  // A carriage return stays and the line feed after it becomes another, so "\r\n" is typed as two
  // returns.
  EXPECT_EQ(send("a\r\nb"), std::vector<std::string>{guarded("send-keys -t %1 -H 61 0d 0d 62")});
  // Empty text sends no line at all, not even the guard.
  EXPECT_EQ(send(""), std::vector<std::string>{});
  // 2500 bytes split into 1024 + 1024 + 452, and every chunk carries its own guard.
  auto chunks = send(std::string(2500, 'x'));
  ASSERT_EQ(chunks.size(), 3u);
  const std::size_t sizes[] = {1024, 1024, 452};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string line = "send-keys -t %1 -H 78";
    for (std::size_t n = 1; n < sizes[i]; ++n) line += " 78";
    EXPECT_EQ(chunks[i], guarded(line)) << i;
  }
  // Gives up the sender installed above, so that the recording loop can end.
  shared->install(std::nullopt);
}

TEST(RpcInput, SurfacesWithoutWorkingTerminals) {
  auto engine = std::make_shared<tarn_test::FakeBrowser>();
  RpcHarness h({.browser = engine});
  ASSERT_TRUE(h.inner);
  // The new browser surface becomes the default, so requests 3 to 6 reach it unnamed. Its type is
  // judged before the key or the start line, hence the same message for "nosuch" and "abc".
  // Clearing the history is accepted even here.
  h.script({
      {R"({"id":1,"method":"workspace.new"})",
       R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":2,"method":"surface.new","params":{"type":"browser","url":"https://x.test/"}})",
       R"({"id":2,"result":{"surface":"surface:2"}})"},
      {R"({"id":3,"method":"term.send","params":{"text":"x"}})",
       R"({"id":3,"error":{"code":"invalid_params","message":"not a terminal surface"}})"},
      {R"({"id":4,"method":"term.send_key","params":{"key":"nosuch"}})",
       R"({"id":4,"error":{"code":"invalid_params","message":"not a terminal surface"}})"},
      {R"({"id":5,"method":"term.read_screen","params":{"start":"abc"}})",
       R"({"id":5,"error":{"code":"invalid_params","message":"not a terminal surface"}})"},
      {R"({"id":6,"method":"term.clear_history"})", R"({"id":6,"result":{"surface":"surface:2"}})"},
  });
  // A terminal whose pane has gone: tmux refuses, and every method says so.
  auto t = h.term("surface:1");
  ASSERT_TRUE(t);
  // The window is killed behind the daemon's back. It still knows surface:1, so the requests below
  // get as far as tmux instead of ending in not_found.
  h.client.server.tmux({"kill-window", "-t", t->window});
  // Each entry closes the quote of the method name itself and carries its params; the loop adds
  // the opening part and the last brace.
  for (const char* method : {"term.send\",\"params\":{\"surface\":\"1\",\"text\":\"x\"}",
                             "term.read_screen\",\"params\":{\"surface\":\"1\"}",
                             "term.read_screen\",\"params\":{\"surface\":\"1\",\"join\":true}",
                             "term.clear_history\",\"params\":{\"surface\":\"1\"}"}) {
    std::string answer = h.call(std::string(R"({"id":7,"method":")") + method + "}");
    EXPECT_TRUE(answer.starts_with(R"({"id":7,"error":{"code":"internal","message":"tmux: )")) << answer;
  }
  // For the same dead pane send_key answers invalid_params where the others answer internal, so it
  // is checked apart.
  std::string key = h.call(R"({"id":8,"method":"term.send_key","params":{"surface":"1","key":"Enter"}})");
  EXPECT_TRUE(key.starts_with(R"({"id":8,"error":{"code":"invalid_params","message":")")) << key;
}

TEST(RpcInput, FilePut) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  auto pastes = h.inner->config.state_dir / "pastes";
  struct Case {
    std::string params;
    std::string file;  // after "{ms}-"; "!": an error is expected
    // The error object when file is "!", otherwise the exact bytes the stored file must hold.
    std::string answer_or_bytes;
  };
  // A missing or non-string name becomes paste.png, while an empty one stays empty and the path
  // ends in "-". "AP8=" holds a zero byte, so its expected string needs an explicit length. "aGl="
  // fails where "aGk=" passes because its two unused low bits are not zero.
  const Case cases[] = {
      {R"({"name":"my photo.png","data":"aGk="})", "my-photo.png", "hi"},
      {R"({"name":"../x","data":""})", "..-x", ""},
      {R"({"data":"AP8="})", "paste.png", std::string("\0\xff", 2)},
      {R"({"name":5,"data":"AP8="})", "paste.png", std::string("\0\xff", 2)},
      {R"({"name":"","data":"aGk="})", "", "hi"},
      {R"({"name":"a"})", "!", R"({"code":"invalid_params","message":"data required"})"},
      {R"({"data":5})", "!", R"({"code":"invalid_params","message":"data required"})"},
      {R"({"data":"aGk"})", "!", R"({"code":"invalid_params","message":"data is not base64"})"},
      {R"({"data":"aGk=\n"})", "!", R"({"code":"invalid_params","message":"data is not base64"})"},
      {R"({"data":"aGl="})", "!", R"({"code":"invalid_params","message":"data is not base64"})"},
  };
  // Two uploads of one name within a millisecond: the second is "{ms}-1-{name}".
  const std::regex stored(R"re(\{"id":3,"result":\{"path":"(.*)/([0-9]+(?:-[0-9]+)?)-([^"/]*)"\}\})re");
  for (const auto& c : cases) {
    std::string answer = h.call(R"({"id":3,"method":"file.put","params":)" + c.params + "}");
    if (c.file == "!") {
      EXPECT_EQ(answer, R"({"id":3,"error":)" + c.answer_or_bytes + "}") << c.params;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(answer, m, stored)) << c.params << " -> " << answer;
    EXPECT_EQ(m[1].str(), pastes.string());
    EXPECT_EQ(m[3].str(), c.file);
    // Group 2 keeps a "-1" counter if there is one, so joining it to the name gives the real file
    // in either case.
    auto path = pastes / (m[2].str() + "-" + m[3].str());
    EXPECT_EQ(read_file(path), c.answer_or_bytes) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(pastes.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the pastes directory was written to.
  std::size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(h.inner->config.state_dir)) n += e.is_regular_file();
  // Five of the ten cases succeed, and each leaves one file; the refused ones leave none.
  EXPECT_EQ(n, 5u);

  // An upload beyond the bound is refused before it is decoded.
  tarn_proto::RpcRequest big{4, "file.put", {{"data", std::string(90u << 20, 'A')}}};
  auto response = h.client.rt.block_on(tarn_core::rpc::dispatch(h.inner, std::move(big)));
  ASSERT_TRUE(response.error);
  EXPECT_EQ(response.error->code, tarn_proto::RpcErrorCode::InvalidParams);
  EXPECT_EQ(response.error->message, "data is too large (at most 64 MiB)");
}

TEST(RpcInput, FilePutUnwritable) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  // An ofstream creates no directories, so the state directory must exist before a plain file can
  // take the name "pastes".
  std::filesystem::create_directories(h.inner->config.state_dir);
  { std::ofstream(h.inner->config.state_dir / "pastes") << "in the way"; }
  std::string answer = h.call(R"({"id":1,"method":"file.put","params":{"name":"n","data":""}})");
  // The message names the file that was to be written, without a counter. The system's own reason
  // after it may vary, so any text will do.
  const std::regex failed(R"re(\{"id":1,"error":\{"code":"internal","message":"saving (.*)/pastes/[0-9]+-n: .+"\}\})re");
  EXPECT_TRUE(std::regex_match(answer, failed)) << answer;
}

}  // namespace

/*
 * Exercises the Claude hook code at three levels: the settings snippet and text helpers, the
 * summary taken from a transcript file, and the requests a hook sends over a socket. Transcript
 * tests write a real file and pass its path in as hook input. Request tests set TARN_WORKSPACE_ID
 * and TARN_SURFACE_ID, start a FakeDaemon on a socket in a temporary directory, call run_hook and
 * then look at the lines the daemon recorded. The environment is shared by the whole process, so
 * it has to be set before run_hook and is scoped to one case.
 */
#include "tarn/hooks/hooks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_util.hpp"

namespace tarn {
namespace {

using nlohmann::json;
using tarn::agent_testing::ScopedEnv;
using tarn::testing::FakeDaemon;
using tarn::testing::TempDir;
using Event = cli::ClaudeHookCmd;

// Compared byte for byte, so indentation and key order count. Keys stand in alphabetical order,
// the order in which nlohmann::json writes an object by default: "command" before "type", "hooks"
// before "matcher".
constexpr std::string_view kSnippet = R"({
  "hooks": {
    "Notification": [
      {
        "hooks": [
          {
            "command": "tarn hooks claude notification",
            "type": "command"
          }
        ]
      }
    ],
    "SessionStart": [
      {
        "hooks": [
          {
            "command": "tarn hooks claude session-start",
            "type": "command"
          }
        ],
        "matcher": "startup|resume|clear|compact|fork"
      }
    ],
    "Stop": [
      {
        "hooks": [
          {
            "command": "tarn hooks claude stop",
            "type": "command"
          }
        ]
      }
    ],
    "UserPromptSubmit": [
      {
        "hooks": [
          {
            "command": "tarn hooks claude prompt-submit",
            "type": "command"
          }
        ]
      }
    ]
  }
})";

// `n` counts copies, not bytes: 121 copies of the two-byte "\xC3\xA9" are 242 bytes but 121
// characters. Zero copies give an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Hooks, SettingsSnippetIsTheFortyFiveLineFragment) {
  EXPECT_EQ(claude_settings_snippet(), kSnippet);
  // The raw string ends right after its closing brace, without a final line feed, so 45 lines hold
  // 44 line feeds.
  EXPECT_EQ(std::count(kSnippet.begin(), kSnippet.end(), '\n'), 44);
}

// The limit applies before the ellipsis is added: 200 letters become 120 plus the ellipsis, while
// exactly 120 stay untouched. The two-byte case would be cut at 60 characters if bytes were
// counted. Only the line feed becomes a space; a carriage return stays.
TEST(Hooks, TruncateCountsCharactersAndFlattensLines) {
  const std::pair<std::string, std::string> cases[] = {
      {repeat("a", 200), repeat("a", 120) + "\u2026"},
      {repeat("a", 120), repeat("a", 120)},
      {repeat("\xC3\xA9", 121), repeat("\xC3\xA9", 120) + "\u2026"},
      {"fix\nthe\r\nbug", "fix the\r bug"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(truncate(in, 120), out) << in;
}

// Whitespace around the value is accepted, and a valid array comes back as an array. Code that
// takes the result therefore can't assume an object. Broken JSON, a second value and bytes that
// are not UTF-8 all give {}.
TEST(Hooks, InputThatIsNotOneJsonValueIsAnEmptyObject) {
  EXPECT_EQ(parse_hook_input(R"( {"a":1} )" "\n"), json({{"a", 1}}));
  EXPECT_EQ(parse_hook_input("[1]"), json::array({1}));
  for (const char* bad : {"", "not json", "{} {}", "{\"a\":\"\xFF\"}", "\xFF"})
    EXPECT_EQ(parse_hook_input(bad), json::object()) << bad;
}

class Transcript : public ::testing::Test {
 protected:
  // Each call replaces the same file, so a test can try many texts in turn. The stream is a
  // temporary that is flushed and closed at the end of its statement, before the summary reads the
  // file. Binary mode keeps "\r\n" and stray bytes as given.
  std::optional<std::string> summary_of(const std::string& text) {
    const auto path = tmp_.path / "t.jsonl";
    std::ofstream(path, std::ios::binary) << text;
    return summarize_transcript(json{{"transcript_path", path.string()}});
  }
  // dump() escapes line feeds inside strings, so a message stays on one transcript line. It throws
  // on text that is not UTF-8, which is why the tests append bad bytes after the dumped line
  // instead of passing them in here.
  static std::string assistant(json content) {
    return json{{"type", "assistant"}, {"message", {{"content", std::move(content)}}}}.dump();
  }
  static json text(std::string t) { return {{"type", "text"}, {"text", std::move(t)}}; }

  TempDir tmp_;
};

TEST_F(Transcript, LastNonBlankAssistantTextWins) {
  const std::string lines = assistant({text("first")}) + "\n" +
                            assistant({text("second"), {{"type", "tool_use"}}, text("  \n ")}) + "\r\n" +
                            R"({"type":"user","message":{"content":[{"type":"text","text":"user"}]}})" + "\n" +
                            "not json\n\n" + assistant({{{"type", "tool_use"}}}) + " trailing\n" +
                            assistant("plain string content") + "\n";
  // "second" wins although five non-empty lines or blocks follow it: a blank text, a user message,
  // text that is not JSON, a tool call with trailing characters, and content that is a string
  // instead of a list.
  EXPECT_EQ(summary_of(lines), "second");
  EXPECT_EQ(summary_of(lines + assistant({text("last\nline")})), "last line");  // no final line feed
  // The summary is cut at 160 characters, not at the 120 used in the truncate test: 170 become 160
  // plus the ellipsis.
  EXPECT_EQ(summary_of(assistant({text(repeat("x", 170))}) + "\n"), repeat("x", 160) + "\u2026");
  EXPECT_EQ(summary_of(R"({"type":"user"})" "\n"), std::nullopt);
  // One bad byte discards the whole summary, even on a later line than a good message.
  EXPECT_EQ(summary_of(assistant({text("ok")}) + "\n\xFF\n"), std::nullopt);  // not UTF-8
}

// A transcript line too long to be an assistant's message is passed over in
// bounded memory; the lines around it still count, and the whole file must
// still be UTF-8.
TEST_F(Transcript, AnOverlongLineIsPassedOver) {
  // A well-formed assistant message of a little over 17 MiB. If it were parsed, its y's would be
  // the summary wherever it is the last message, so "before" shows that it was skipped.
  const std::string huge = assistant({text(std::string(std::size_t{17} << 20, 'y'))});
  EXPECT_EQ(summary_of(assistant({text("before")}) + "\n" + huge + "\n"), "before");
  EXPECT_EQ(summary_of(huge + "\n" + assistant({text("after")}) + "\n"), "after");
  EXPECT_EQ(summary_of(assistant({text("before")}) + "\n" + huge), "before");  // no final line feed
  EXPECT_EQ(summary_of(std::string(std::size_t{40} << 20, 'z')), std::nullopt);
  // Three-byte characters fall across the reader's buffer boundaries.
  const std::string wide = repeat("\xE6\x97\xA5", 6 << 20);
  EXPECT_EQ(summary_of(assistant({text("ok")}) + "\n" + wide + "\n"), "ok");
  // "\xE6\x97" is the first two bytes of a three-byte character. UTF-8 checking must go on inside
  // a skipped line, and must notice a character cut off by a line feed here and by the end of the
  // file in the next check.
  EXPECT_EQ(summary_of(assistant({text("ok")}) + "\n" + wide + "\xE6\x97\n"), std::nullopt);
  EXPECT_EQ(summary_of(assistant({text("ok")}) + "\n" + wide + "\xE6\x97"), std::nullopt);
}

TEST_F(Transcript, OnlyARegularFileIsRead) {
  EXPECT_EQ(summarize_transcript(json::object()), std::nullopt);
  EXPECT_EQ(summarize_transcript(json{{"transcript_path", 5}}), std::nullopt);
  EXPECT_EQ(summarize_transcript(json::array()), std::nullopt);
  EXPECT_EQ(summarize_transcript(json{{"transcript_path", (tmp_.path / "missing").string()}}), std::nullopt);
  EXPECT_EQ(summarize_transcript(json{{"transcript_path", tmp_.path.string()}}), std::nullopt);
  // A FIFO with no writer would block a plain open for ever.
  const auto fifo = tmp_.path / "fifo";
  // Creation is asserted because a path that doesn't exist also gives no summary, and the check
  // below would then pass without meeting a FIFO.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(summarize_transcript(json{{"transcript_path", fifo.string()}}), std::nullopt);
}

// ---------------------------------------------------------------- requests

// "$PID" stands for this process's id, "$CALLER" for the caller fields of
// the scoped environment set by the case.
std::string expand(std::string line, const std::string& caller) {
  // $CALLER goes first because its replacement itself contains $PID; in the other order that inner
  // $PID would stay in the expected line.
  for (std::size_t at; (at = line.find("$CALLER")) != std::string::npos;) line.replace(at, 7, caller);
  for (std::size_t at; (at = line.find("$PID")) != std::string::npos;) line.replace(at, 4, std::to_string(::getpid()));
  return line;
}

// One run of a hook. `input` is raw text, so a case can hold garbage; the two flags say which
// variables are set; `requests` are templates for expand() in sending order, and an empty list
// means that nothing may be sent.
struct HookCase {
  const char* what;
  Event event;
  std::string input;
  bool workspace;
  bool surface;
  std::vector<std::string> requests;
};

TEST(HookRequests, EachEventSendsItsRequests) {
  TempDir tmp;
  const std::string transcript = (tmp.path / "t.jsonl").string();
  std::ofstream(transcript) << R"({"type":"assistant","message":{"content":[{"type":"text","text":"All done."}]}})"
                            << "\n";
  // Requests are compared as text, so these fields are in sorted order and $CALLER stands where
  // they sort among the other keys, as between "agent" and "cwd". Without a surface,
  // caller_surface is left out, not sent as null.
  const std::string both = R"("caller_pid":$PID,"caller_surface":"surface:5","caller_workspace":"workspace:2")";
  const std::string ws_only = R"("caller_pid":$PID,"caller_workspace":"workspace:2")";
  const std::string session_start_input = R"({"session_id":"abc","cwd":"/w","source":"startup"})";
  // agent.session is expected only with a surface, a non-empty session id and no agent_id, where
  // null counts as none. A cwd that is a number is passed on in agent.session, but agent.state
  // then has no summary.
  const HookCase cases[] = {
      {"session start",
       Event::SessionStart,
       R"({"session_id":"abc","cwd":"/w","source":"startup","agent_id":null})",
       true,
       true,
       {R"({"id":1,"method":"agent.session","params":{"agent":"claude",$CALLER,"cwd":"/w","id":"abc","source":"startup","surface":"surface:5"}})",
        R"({"id":1,"method":"agent.state","params":{$CALLER,"state":"idle","summary":"session started in /w"}})"}},
      {"subagent",
       Event::SessionStart,
       R"({"session_id":"abc","cwd":"/w","agent_id":"sub"})",
       true,
       true,
       {R"({"id":1,"method":"agent.state","params":{$CALLER,"state":"idle","summary":"session started in /w"}})"}},
      {"empty session id",
       Event::SessionStart,
       R"({"session_id":"","cwd":"/w"})",
       true,
       true,
       {R"({"id":1,"method":"agent.state","params":{$CALLER,"state":"idle","summary":"session started in /w"}})"}},
      {"cwd not a text",
       Event::SessionStart,
       R"({"session_id":"abc","cwd":5})",
       true,
       true,
       {R"({"id":1,"method":"agent.session","params":{"agent":"claude",$CALLER,"cwd":5,"id":"abc","source":null,"surface":"surface:5"}})",
        R"({"id":1,"method":"agent.state","params":{$CALLER,"state":"idle"}})"}},
      {"no surface",
       Event::SessionStart,
       session_start_input,
       true,
       false,
       {R"({"id":1,"method":"agent.state","params":{$CALLER,"state":"idle","summary":"session started in /w"}})"}},
      {"prompt",
       Event::PromptSubmit,
       R"({"prompt":"fix\nit"})",
       true,
       true,
       {R"({"id":1,"method":"agent.state","params":{$CALLER,"state":"running","summary":"fix it"}})"}},
      {"prompt without workspace", Event::PromptSubmit, R"({"prompt":"x"})", false, true, {}},
      {"stop",
       Event::Stop,
       R"({"transcript_path":")" + transcript + "\"}",
       true,
       true,
       {R"({"id":1,"method":"agent.state","params":{$CALLER,"state":"idle","summary":"All done."}})"}},
      {"stop without transcript",
       Event::Stop,
       "{}",
       true,
       true,
       {R"({"id":1,"method":"agent.state","params":{$CALLER,"state":"idle"}})"}},
      {"stop without workspace", Event::Stop, "{}", false, true, {}},
      {"notification",
       Event::Notification,
       R"({"message":"Claude needs your permission"})",
       true,
       true,
       {R"({"id":1,"method":"notify.create","params":{"body":"Claude needs your permission",$CALLER,"surface":"surface:5","title":"Claude Code"}})",
        R"({"id":1,"method":"agent.state","params":{$CALLER,"state":"needs_input"}})"}},
      {"notification, bad input, no surface",
       Event::Notification,
       "garbage",
       true,
       false,
       {R"({"id":1,"method":"notify.create","params":{"body":"Claude needs input",$CALLER,"surface":null,"title":"Claude Code"}})",
        R"({"id":1,"method":"agent.state","params":{$CALLER,"state":"needs_input"}})"}},
  };
  int n = 0;
  for (const HookCase& c : cases) {
    ScopedEnv w("TARN_WORKSPACE_ID", c.workspace ? "workspace:2" : nullptr);
    ScopedEnv s("TARN_SURFACE_ID", c.surface ? "surface:5" : nullptr);
    // The counter gives each case its own socket, d0.sock, d1.sock and so on, so a daemon records
    // the requests of one case only.
    FakeDaemon daemon(tmp.path / ("d" + std::to_string(n++) + ".sock"));
    run_hook(daemon.path(), c.event, parse_hook_input(c.input));
    std::vector<std::string> expected;
    for (const auto& r : c.requests) expected.push_back(expand(r, c.surface ? both : ws_only));
    EXPECT_EQ(daemon.requests(), expected) << c.what;
  }
}

TEST(HookRequests, SlowSessionIsAbandonedAndStateStillSent) {
  TempDir tmp;
  ScopedEnv w("TARN_WORKSPACE_ID", "workspace:2"), s("TARN_SURFACE_ID", "surface:5");
  FakeDaemon daemon(tmp.path / "d.sock");
  // Only the first request is scripted to hang. Two recorded lines then show that giving up on
  // agent.session does not stop agent.state.
  daemon.script({FakeDaemon::hang()});
  run_hook(daemon.path(), Event::SessionStart, json{{"session_id", "abc"}});
  const auto lines = daemon.requests();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"agent.session\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"agent.state\""), std::string::npos);
}

// The agent waits for its hook: a daemon that takes each request and never
// answers (stopped, stuck) must not freeze it. Every request gives up.
TEST(HookRequests, EveryEventEndsWhenTheDaemonNeverAnswers) {
  TempDir tmp;
  ScopedEnv w("TARN_WORKSPACE_ID", "workspace:2"), s("TARN_SURFACE_ID", "surface:5");
  FakeDaemon daemon(tmp.path / "d.sock");
  // Six is the sum over the events: two requests each for SessionStart and Notification, one each
  // for PromptSubmit and Stop. A new request in a hook changes this count and the one checked
  // below.
  daemon.script(std::vector<FakeDaemon::Reply>(6, FakeDaemon::hang()));
  for (Event e : {Event::SessionStart, Event::PromptSubmit, Event::Stop, Event::Notification})
    run_hook(daemon.path(), e, json{{"session_id", "abc"}, {"prompt", "p"}});
  EXPECT_EQ(daemon.requests().size(), 6u);
}

// There is no expectation to check: the test passes if each run_hook returns without throwing when
// nothing listens at the path.
TEST(HookRequests, NoDaemonIsSilentSuccess) {
  TempDir tmp;
  ScopedEnv w("TARN_WORKSPACE_ID", "workspace:2"), s("TARN_SURFACE_ID", "surface:5");
  const std::string missing = (tmp.path / "missing.sock").string();
  for (Event e : {Event::SessionStart, Event::PromptSubmit, Event::Stop, Event::Notification})
    run_hook(missing, e, json{{"session_id", "abc"}, {"prompt", "p"}});
}

}  // namespace
}  // namespace tarn

// The command driver: options among the text of send and paste, and the
// commands made of more than one request or with checks of their own.

#include <gtest/gtest.h>

#include <deque>

#include "cli/test_util.hpp"
#include "tarn/commands/commands.hpp"
#include "tarn_proto/json.hpp"

namespace {

using tarn::commands::Json;
using tarn_proto::Result;

// Records requests ("method {params}") and answers from a script.
struct Recorder {
  // Taken front to back, one per request. Once the queue is empty a request is answered with an
  // empty object, so a test scripts only the replies whose content matters to it.
  std::deque<Result<Json>> replies;
  std::vector<std::string> sent;
  std::string out;
  // Unset makes the read of standard input fail; an empty string is a successful read of nothing.
  // The two lead to different errors in the paste tests.
  std::optional<std::string> stdin_text;

  // The callbacks hold `this`, so the Recorder must stay in place while the returned Io is in use.
  // `out` and `sent` keep growing over several runs of one Recorder.
  tarn::commands::Io io() {
    return {
        [this](std::string_view method, Json params) -> Result<Json> {
          // Recorded before the reply is looked up, so a request that is answered with a failure
          // still shows in `sent`.
          sent.push_back(std::string(method) + " " + tarn_proto::json::to_text(params));
          if (replies.empty()) return Json::object();
          // Moved out before the pop, which destroys the element that front() refers to.
          auto r = std::move(replies.front());
          replies.pop_front();
          return r;
        },
        [this]() -> Result<std::string> {
          if (!stdin_text) return tarn_proto::fail(tarn_proto::Error("broken").context("reading stdin"));
          return *stdin_text;
        },
        [this](std::string_view s) { out.append(s); },
    };
  }

  // Runs `words` as a command line; "" on success, else the error text.
  std::string run(std::vector<std::string> words, bool json = false) {
    // The marking step gets the line with the program's name in front, as in a real argv, while
    // the parser below takes it without. So {"send", "--", "hi"} is marked as tarn send -- hi, and
    // then "tarn" is dropped again.
    words = tarn::cli::mark_end_of_flags([&] {
      words.insert(words.begin(), "tarn");
      return words;
    }());
    words.erase(words.begin());
    auto cli = tarn::cli::testing::parse(words);
    // The prefix keeps a line the parser rejects apart from an error of the command itself, so a
    // test that expects a command's message cannot be met by a usage error.
    if (!cli) return "usage: " + cli.error().text;
    // JSON output can be asked for by the argument or by --json among the words; either is enough.
    auto r = tarn::commands::run(std::move(cli->cmd), json || cli->json, io());
    return r ? "" : r.error().full();
  }
};

// A successful reply from JSON text; failing replies are scripted with tarn_proto::fail instead.
Result<Json> reply(const char* text) { return Json::parse(text); }

TEST(TakeFlags, OptionsAmongTheWords) {
  struct Case {
    std::vector<std::string> words;
    std::string request;
  };
  // Options are taken from anywhere before the end-of-flags marker and the words left are joined
  // with single spaces. Of two --surface options the last wins, --panel fills the same field, and
  // a target option with no word after it stays text. --enter adds a newline to the text. In the
  // --paste case the word is the three characters a, backslash, n; the request shows them
  // JSON-escaped, so the backslash was sent as typed.
  const std::vector<Case> cases = {
      {{"send", "hello", "--enter"}, R"(term.send {"surface":null,"text":"hello\n","workspace":null})"},
      {{"send", "--", "hello", "--enter"}, R"(term.send {"surface":null,"text":"hello --enter","workspace":null})"},
      {{"send", "--surface", "a", "hi", "--surface", "b"}, R"(term.send {"surface":"b","text":"hi","workspace":null})"},
      {{"send", "hi", "--panel=s:2"}, R"(term.send {"surface":"s:2","text":"hi","workspace":null})"},
      {{"send", "hi", "--surface"}, R"(term.send {"surface":null,"text":"hi --surface","workspace":null})"},
      {{"send", "--", "--surface", "--enter", "hi"},
       R"(term.send {"surface":null,"text":"--surface --enter hi","workspace":null})"},
      {{"send", "x", "--workspace", "w", "--paste", "a\\n"}, R"(term.send {"surface":null,"text":"x a\\n","workspace":"w"})"},
      // A target option takes the next word whatever it is, the end-of-flags
      // marker too: such a request names no terminal and types nothing,
      // rather than typing into the focused one.
      {{"send", "hi", "--surface", "--", "x"},
       R"(term.send {"surface":"\u0001end-of-flags","text":"hi x","workspace":null})"},
      {{"send", "--surface", "--", "echo X", "--enter"},
       R"(term.send {"surface":"\u0001end-of-flags","text":"echo X\n","workspace":null})"},
      {{"send", "--workspace", "--", "hi"}, R"(term.send {"surface":null,"text":"hi","workspace":"\u0001end-of-flags"})"},
      // A switch given a value is no option but text, before the text and after it.
      {{"send", "--enter=1", "hi"}, R"(term.send {"surface":null,"text":"--enter=1 hi","workspace":null})"},
      {{"send", "hi", "--enter=1"}, R"(term.send {"surface":null,"text":"hi --enter=1","workspace":null})"},
  };
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(r.run(c.words), "") << tarn::cli::testing::joined(c.words);
    ASSERT_EQ(r.sent.size(), 1u) << tarn::cli::testing::joined(c.words);
    EXPECT_EQ(r.sent[0], c.request) << tarn::cli::testing::joined(c.words);
    EXPECT_EQ(r.sent[0].find('\x01'), std::string::npos);
    EXPECT_EQ(r.out, "OK\n");
  }
}

// Words the parser lets through only after the end-of-flags marker, or that
// other callers may hand over.
TEST(TakeFlags, WordsDirectly) {
  // take_flags is called here without the marking step of Recorder::run, so the cases must hold
  // the marker itself and not "--".
  const std::string mark(tarn::cli::kEndOfFlags);
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> kept;
    std::optional<std::string> surface;
    bool enter;
  };
  // An option's value is taken before it is looked at as a switch: in {"--surface", "--enter",
  // "hi"} the surface becomes "--enter" and enter stays false. In the case with two markers the
  // first --enter is a switch, the first marker ends the options, the second --enter is kept as
  // text, and both markers are dropped.
  const std::vector<Case> cases = {
      {{"--enter=1", "hi"}, {"--enter=1", "hi"}, std::nullopt, false},
      {{"--surface", "--enter", "hi"}, {"hi"}, "--enter", false},
      {{"--surface", mark, "hi"}, {"hi"}, mark, false},
      {{"hi", "--surface"}, {"hi", "--surface"}, std::nullopt, false},
      {{"a", "--enter", mark, "--enter", mark}, {"a", "--enter"}, std::nullopt, true},
      {{"--Enter"}, {"--Enter"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A copy, because take_flags removes what it consumes from the vector it is given, and the
    // case's own words are still needed for the failure message.
    std::vector<std::string> words = c.words;
    tarn::cli::Target target;
    bool enter = false;
    // The table ties a switch's name to the bool that is set through the pointer, so `enter` has
    // to outlive the call. Names match by exact case, which is why --Enter stays a word.
    const tarn::commands::Flag flags[] = {{"--enter", &enter}};
    tarn::commands::take_flags(words, target, flags);
    EXPECT_EQ(words, c.kept) << tarn::cli::testing::joined(c.words);
    EXPECT_EQ(target.surface, c.surface) << tarn::cli::testing::joined(c.words);
    EXPECT_EQ(enter, c.enter) << tarn::cli::testing::joined(c.words);
  }
}

// A lone "-" means standard input just as no words do, but "-" followed by another word is plain
// text, hence "- x". --force is consumed as an option and leaves no trace in the request.
TEST(Paste, ReadsStandardInputOrJoinsWords) {
  Recorder r;
  r.stdin_text = "line 1\nline 2\n";
  EXPECT_EQ(r.run({"paste"}), "");
  EXPECT_EQ(r.run({"paste", "-"}), "");
  EXPECT_EQ(r.run({"paste", "-", "x"}), "");
  EXPECT_EQ(r.run({"paste", "text", "--force"}), "");
  EXPECT_EQ(r.sent, (std::vector<std::string>{
                        R"(term.send {"surface":null,"text":"line 1\nline 2\n","workspace":null})",
                        R"(term.send {"surface":null,"text":"line 1\nline 2\n","workspace":null})",
                        R"(term.send {"surface":null,"text":"- x","workspace":null})",
                        R"(term.send {"surface":null,"text":"text","workspace":null})",
                    }));
  EXPECT_EQ(r.out, "OK\nOK\nOK\nOK\n");
}

TEST(Paste, FailuresAndSubmit) {
  Recorder empty;
  // The read succeeds but yields nothing, and the command stops before any request is made.
  empty.stdin_text = "";
  EXPECT_EQ(empty.run({"paste"}), "paste: nothing to paste");
  EXPECT_TRUE(empty.sent.empty());

  Recorder broken;
  EXPECT_EQ(broken.run({"paste"}), "reading stdin: broken");

  Recorder r;
  // The key press goes to the surface that the paste's reply names, surface:9, and not to the "s"
  // of the command line; the workspace is then null, as the ref is enough. The JSON printed is the
  // reply to the paste, not to the key press.
  r.replies = {reply(R"({"surface":"surface:9"})")};
  EXPECT_EQ(r.run({"paste", "x", "--submit", "--surface", "s"}, true), "");
  EXPECT_EQ(r.sent.at(1), R"(term.send_key {"key":"enter","surface":"surface:9","workspace":null})");
  EXPECT_EQ(r.out, "{\n  \"surface\": \"surface:9\"\n}\n");

  // The default empty reply names no surface, so the key press falls back to the target given on
  // the command line, workspace included.
  Recorder fallback;
  EXPECT_EQ(fallback.run({"paste", "x", "--submit", "--surface", "s", "--workspace", "w"}), "");
  EXPECT_EQ(fallback.sent.at(1), R"(term.send_key {"key":"enter","surface":"s","workspace":"w"})");

  Recorder none;
  EXPECT_EQ(none.run({"paste", "x", "--submit"}), "");
  EXPECT_EQ(none.sent.at(1), R"(term.send_key {"key":"enter","surface":null,"workspace":null})");

  // The first request succeeds and the second fails. OK is held back until both are done, so
  // nothing is printed although the text was already sent.
  Recorder failing;
  failing.replies = {Json::object(), tarn_proto::fail("surface not found (NotFound)")};
  EXPECT_EQ(failing.run({"paste", "x", "--submit"}), "surface not found (NotFound)");
  EXPECT_EQ(failing.out, "");
}

TEST(NewWorkspace, SelectsWhenAskedAndPrintsRefs) {
  Recorder r;
  // The ref in this reply feeds the second request: --focus true selects workspace:4, the one just
  // made, not a workspace looked up by the name "api".
  r.replies = {reply(R"({"workspace":"workspace:4","pane":"pane:7","surface":"surface:9"})")};
  EXPECT_EQ(r.run({"new-workspace", "--name", "api", "--focus", "true"}), "");
  EXPECT_EQ(r.sent, (std::vector<std::string>{
                        R"(workspace.new {"command":null,"cwd":null,"folder":null,"name":"api"})",
                        R"(workspace.select {"workspace":"workspace:4"})",
                    }));
  EXPECT_EQ(r.out, "OK workspace:4 pane:7 surface:9\n");

  // A workspace that is a number and not a string is no ref to select. The select request is left
  // out, and the command still succeeds and prints the reply.
  Recorder no_ref;
  no_ref.replies = {reply(R"({"workspace":4})")};
  EXPECT_EQ(no_ref.run({"new-workspace", "--focus", "true"}, true), "");
  EXPECT_EQ(no_ref.sent.size(), 1u);
  EXPECT_EQ(no_ref.out, "{\n  \"workspace\": 4\n}\n");

  // The workspace was made but selecting it failed: the error is reported and the refs are not
  // printed.
  Recorder failing;
  failing.replies = {reply(R"({"workspace":"workspace:4"})"), tarn_proto::fail("boom (Internal)")};
  EXPECT_EQ(failing.run({"new-workspace", "--focus", "true"}), "boom (Internal)");
  EXPECT_EQ(failing.out, "");
}

TEST(Notifications, SelectorsAndNotFound) {
  struct Case {
    std::vector<std::string> words;
    std::vector<Result<Json>> replies;
    std::string error;
    std::string request;  // "" when nothing is sent
  };
  // An --id wins over a bare word, so n1 with --id n2 clears n2. Only a reply with a count of 0
  // turns into "not found"; a reply without a count, like the default one, is a success. --surface
  // only narrows --workspace: with --all it is refused for lacking one, and alone it counts as no
  // selector at all.
  const std::vector<Case> cases = {
      {{"notify", "x", "--clear", "--workspace", "w"}, {}, "", R"(notify.clear {"workspace":"w"})"},
      {{"dismiss-notification", "n1", "--id", "n2"}, {}, "", R"(notify.clear {"id":"n2"})"},
      {{"dismiss-notification", "--all-read"}, {}, "", R"(notify.clear {"all_read":true})"},
      {{"dismiss-notification", "--id", "n1", "--all-read"}, {}, "dismiss-notification requires exactly one of --id or --all-read", ""},
      {{"dismiss-notification"}, {}, "dismiss-notification requires exactly one of --id or --all-read", ""},
      {{"dismiss-notification", "n7"}, {reply(R"({"count":0})")}, "notification n7 not found", R"(notify.clear {"id":"n7"})"},
      {{"dismiss-notification", "n7"}, {reply(R"({"count":2})")}, "", R"(notify.clear {"id":"n7"})"},
      {{"mark-notification-read", "--all", "--surface", "s"}, {}, "--surface requires --workspace", ""},
      {{"mark-notification-read", "--surface", "s"}, {},
       "mark-notification-read requires exactly one selector: --id, --workspace, or --all", ""},
      {{"mark-notification-read", "--workspace", "w", "--surface", "s"}, {}, "",
       R"(notify.mark_read {"surface":"s","workspace":"w"})"},
      {{"mark-notification-read", "--all"}, {}, "", R"(notify.mark_read {"all":true})"},
      {{"mark-notification-read", "n3"}, {reply(R"({"count":0})")}, "notification n3 not found",
       R"(notify.mark_read {"id":"n3"})"},
  };
  for (const auto& c : cases) {
    Recorder r;
    // The cases are const, so replies are copied into the queue, from which the Recorder moves
    // them out.
    for (auto& rep : c.replies) r.replies.push_back(rep);
    const std::string name = tarn::cli::testing::joined(c.words);
    EXPECT_EQ(r.run(c.words), c.error) << name;
    // Selector errors are found before anything is sent, while "not found" comes from the reply,
    // so those cases expect both an error and a request.
    EXPECT_EQ(r.sent, c.request.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.request}) << name;
    EXPECT_EQ(r.out, c.error.empty() ? "OK\n" : "") << name;
  }
}

// With a surface the command turns into browser.goto, the words after open are joined into one
// url, and --side does not reach the request. Without a surface it is browser.open, and the refs
// are printed surface first, unlike new-workspace, which prints the workspace first.
TEST(BrowserOpen, WithASurfaceNavigatesIt) {
  Recorder r;
  EXPECT_EQ(r.run({"browser", "surface:3", "open", "a", "b", "--side", "left"}), "");
  EXPECT_EQ(r.sent.at(0), R"(browser.goto {"surface":"surface:3","url":"a b"})");
  EXPECT_EQ(r.out, "OK\n");
  Recorder empty;
  EXPECT_EQ(empty.run({"browser", "open", "--surface", "surface:3"}), "browser <surface> open requires a URL");
  EXPECT_TRUE(empty.sent.empty());
  Recorder fresh;
  fresh.replies = {reply(R"({"surface":"surface:5","pane":"pane:2","workspace":"workspace:1"})")};
  EXPECT_EQ(fresh.run({"browser", "open", "http://x"}), "");
  EXPECT_EQ(fresh.sent.at(0), R"(browser.open {"url":"http://x"})");
  EXPECT_EQ(fresh.out, "OK surface:5 pane:2 workspace:1\n");
}

// tree --workspace names its workspace like every other target does.
TEST(Tree, TheFilterIsAnyWorkspaceName) {
  // Built for clashes: "7" is both the title of workspace:3 and the number of workspace:7, and
  // "dup" is the title of two workspaces. The null layouts and absent cwd are what print as [none]
  // and an empty cwd=.
  const char* tree = R"({"host":"h","selected_workspace":"workspace:2","workspaces":[
      {"id":"workspace:2","title":"api","layout":null},
      {"id":"workspace:3","title":"7","layout":null},
      {"id":"workspace:7","title":"dup","layout":null},
      {"id":"workspace:8","title":"dup","layout":null}]})";
  struct Case {
    std::vector<std::string> words;
    std::string error;
    std::string out;
  };
  // The star marks the selected workspace, workspace:2 here. A title shared by several is refused
  // rather than resolved to the first. With --json the other top-level fields stay and the
  // workspaces array is cut down to the match.
  const std::vector<Case> cases = {
      {{"tree", "--workspace", "api"}, "", "host h\n* workspace:2 \"api\" [none] cwd=\n"},
      {{"tree", "--workspace", "2"}, "", "host h\n* workspace:2 \"api\" [none] cwd=\n"},
      {{"tree", "--workspace", "workspace:3"}, "", "host h\n  workspace:3 \"7\" [none] cwd=\n"},
      // A number names the workspace of that number before one of that title.
      {{"tree", "--workspace", "7"}, "", "host h\n  workspace:7 \"dup\" [none] cwd=\n"},
      {{"tree", "--workspace", "nope"}, "workspace nope not found", ""},
      {{"tree", "--workspace", "9"}, "workspace 9 not found", ""},
      {{"tree", "--workspace", "workspace:9"}, "workspace workspace:9 not found", ""},
      {{"tree", "--workspace", "dup"}, "2 workspaces are named \"dup\"; use a ref like workspace:7", ""},
      {{"--json", "tree", "--workspace", "api"}, "",
       "{\n  \"host\": \"h\",\n  \"selected_workspace\": \"workspace:2\",\n  \"workspaces\": [\n    {\n"
       "      \"id\": \"workspace:2\",\n      \"layout\": null,\n      \"title\": \"api\"\n    }\n  ]\n}\n"},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.replies = {reply(tree)};
    const std::string name = tarn::cli::testing::joined(c.words);
    EXPECT_EQ(r.run(c.words), c.error) << name;
    // The filter is applied to the reply and not sent along, so the request is the same for names
    // that match nothing.
    EXPECT_EQ(r.sent, std::vector<std::string>{"system.tree {}"}) << name;
    EXPECT_EQ(r.out, c.out) << name;
  }
}

TEST(Rpc, ParamsMustBeOneObject) {
  Recorder r;
  r.replies = {reply(R"({"pong":true})")};
  EXPECT_EQ(r.run({"rpc", "system.ping"}), "");
  EXPECT_EQ(r.sent.at(0), "system.ping {}");
  EXPECT_EQ(r.out, "{\n  \"pong\": true\n}\n");

  // [1] is valid JSON but no object, and gets a message of its own with an example instead of a
  // parse error.
  Recorder array;
  EXPECT_EQ(array.run({"rpc", "x", "[1]"}), R"(params must be a JSON object, like '{"surface": "surface:1"}')");
  Recorder trailing;
  // A complete object followed by more text is refused too. Only the start of the message is
  // compared, as the rest is the parser's wording.
  const std::string e = trailing.run({"rpc", "x", "{} x"});
  EXPECT_TRUE(e.starts_with("params must be a JSON object: ")) << e;
  EXPECT_TRUE(array.sent.empty() && trailing.sent.empty());
}

TEST(General, TranslationErrorsSendNothingAndRequestErrorsPrintNothing) {
  Recorder r;
  EXPECT_EQ(r.run({"focus-pane"}), "focus-pane requires --pane <ref>");
  EXPECT_TRUE(r.sent.empty());
  // Queued only after the first run, which sent nothing, so this failure answers the request of
  // list-panes.
  r.replies = {tarn_proto::fail("workspace not found (NotFound)")};
  EXPECT_EQ(r.run({"list-panes"}), "workspace not found (NotFound)");
  EXPECT_EQ(r.out, "");
}

}  // namespace

// Status pills, progress, the activity log and agent state and sessions,
// end to end through dispatch() against a real tmux.

#include <gtest/gtest.h>

#include <regex>

#include "rpc/harness.hpp"

namespace {

using tarn_test::RpcHarness;
using tarn_test::script_untimed;
using tarn_test::sent;
using tarn_test::untimed;


// One character over the longest accepted session id. The test below cuts off one character and
// gets past the id check with 128.
const std::string k129(129, 'a');

// There is no workspace or surface here, so a request that passes its own parameter checks ends in
// not_found. Which error comes back therefore shows which check runs first.
TEST(RpcStatus, ErrorsInOrder) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  // The common end of the answers, including the brace that closes the whole object; each case
  // puts its own opening before it.
  const std::string nf = R"("error":{"code":"not_found","message":"workspace not found"}})";
  // A key that is a number counts as missing, but an empty one is accepted and gets as far as the
  // workspace lookup. For agent.session the order is the type of surface, the agent, the session
  // id and last the surface itself: "codex" is refused although surface:1 does not exist either.
  // An agent that is not a string, here 5, is treated as not given.
  script_untimed(h, {
                {R"({"id":1,"method":"status.set"})", R"({"id":1,"error":{"code":"invalid_params","message":"key required"}})"},
                {R"({"id":1,"method":"status.set","params":{"key":5}})",
                 R"({"id":1,"error":{"code":"invalid_params","message":"key required"}})"},
                {R"({"id":1,"method":"status.set","params":{"key":"k"}})", R"({"id":1,)" + nf},
                {R"({"id":1,"method":"status.list"})", R"({"id":1,)" + nf},
                {R"({"id":1,"method":"status.clear"})", R"({"id":1,"error":{"code":"invalid_params","message":"key required"}})"},
                {R"({"id":1,"method":"status.clear","params":{"key":""}})", R"({"id":1,)" + nf},
                {R"({"id":1,"method":"progress.set","params":{"value":"x"}})", R"({"id":1,)" + nf},
                {R"({"id":1,"method":"progress.clear"})", R"({"id":1,)" + nf},
                {R"({"id":1,"method":"agent.state","params":{"summary":"s"}})",
                 R"({"id":1,"error":{"code":"invalid_params","message":"state required"}})"},
                {R"({"id":1,"method":"agent.state","params":{"state":"idle"}})", R"({"id":1,)" + nf},
                {R"({"id":1,"method":"agent.session","params":{"surface":5,"agent":"codex"}})",
                 R"({"id":1,"error":{"code":"invalid_params","message":"`surface` must be a string such as \"surface:3\", not a number"}})"},
                {R"({"id":1,"method":"agent.session","params":{"surface":"1","agent":"codex","id":"abc"}})",
                 R"({"id":1,"error":{"code":"invalid_params","message":"only agent \"claude\" can be resumed"}})"},
                {R"({"id":1,"method":"agent.session","params":{"surface":"1"}})",
                 R"({"id":1,"error":{"code":"invalid_params","message":"invalid session id"}})"},
                {R"({"id":1,"method":"agent.session","params":{"surface":"1","id":"a_b"}})",
                 R"({"id":1,"error":{"code":"invalid_params","message":"invalid session id"}})"},
                {R"({"id":1,"method":"agent.session","params":{"surface":"1","id":")" + k129 + "\"}}",
                 R"({"id":1,"error":{"code":"invalid_params","message":"invalid session id"}})"},
                {R"({"id":1,"method":"agent.session","params":{"surface":"1","agent":5,"id":")" + k129.substr(1) + "\"}}",
                 R"({"id":1,"error":{"code":"not_found","message":"surface not found"}})"},
                // The log needs no workspace.
                {R"({"id":2,"method":"log.append","params":{"message":"m"}})", R"({"id":2,"result":{}})"},
            });
  // Of all these requests only log.append succeeded, and a log entry changes what is to be saved
  // without changing the tree clients see. The refused requests must not have raised a tree
  // notice.
  EXPECT_FALSE(h.took_tree_notice());
  EXPECT_TRUE(h.took_dirty_notice());
}

TEST(RpcStatus, PillsProgressAndAgentState) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  h.script({{R"({"id":1,"method":"workspace.new"})",
             R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"}});
  (void)h.took_tree_notice();
  (void)h.took_dirty_notice();
  // This request is sent alone so that the two notices checked next can come only from it.
  script_untimed(h, {
                {R"({"id":2,"method":"status.set","params":{"key":"build","value":"ok","icon":"check"}})",
                 R"({"id":2,"result":{"key":"build","workspace":"workspace:1"}})"},
            });
  EXPECT_TRUE(h.took_tree_notice());
  EXPECT_TRUE(h.took_dirty_notice());
  // Setting "build" again replaces the whole pill, so its icon is lost because it is not sent a
  // second time. An empty key is a key like any other, and clearing one that does not exist
  // succeeds.
  script_untimed(h, {
                {R"({"id":3,"method":"status.set","params":{"key":"test","value":5}})",
                 R"({"id":3,"result":{"key":"test","workspace":"workspace:1"}})"},
                {R"({"id":4,"method":"status.set","params":{"key":"build","value":"failed","color":"red","caller_surface":"surface:1"}})",
                 R"({"id":4,"result":{"key":"build","workspace":"workspace:1"}})"},
                {R"({"id":5,"method":"status.set","params":{"key":""}})", R"({"id":5,"result":{"key":"","workspace":"workspace:1"}})"},
                {R"({"id":6,"method":"status.clear","params":{"key":"test"}})",
                 R"({"id":6,"result":{"key":"test","workspace":"workspace:1"}})"},
                {R"({"id":7,"method":"status.clear","params":{"key":"nope"}})",
                 R"({"id":7,"result":{"key":"nope","workspace":"workspace:1"}})"},
                {R"({"id":8,"method":"progress.set","params":{"value":1.5,"label":"x"}})",
                 R"({"id":8,"result":{"workspace":"workspace:1"}})"},
            });
  (void)h.took_tree_notice();
  (void)h.took_dirty_notice();
  // "build" keeps its first place after being replaced, and the pill with the empty key follows
  // now that "test" is gone. Progress was set to 1.5 and is held at 1.0.
  script_untimed(h, {
                {R"({"id":9,"method":"status.list"})",
                 R"({"id":9,"result":{"progress":{"label":"x","value":1.0},"status":[)"
                 R"({"color":"red","icon":null,"key":"build","value":"failed"},{"color":null,"icon":null,"key":"","value":""}],)"
                 R"("workspace":"workspace:1"}})"},
            });
  // Listing only reads, so it must raise neither notice.
  EXPECT_FALSE(h.took_tree_notice());
  EXPECT_FALSE(h.took_dirty_notice());
  // Values are held between 0.0 and 1.0: -2 becomes 0.0, and 1e300, far outside the range of a
  // float, becomes 1.0. A value that is not a number counts as 0.0, even the string "0.5". Each
  // call replaces the label too, so "y" does not survive the second case.
  const std::pair<const char*, const char*> progress[] = {
      {R"({"value":-2,"label":"y"})", R"({"label":"y","value":0.0})"},
      {R"({"value":"0.5"})", R"({"label":null,"value":0.0})"},
      {R"({"value":0.25})", R"({"label":null,"value":0.25})"},
      {R"({"value":1})", R"({"label":null,"value":1.0})"},
      {R"({"value":1e300})", R"({"label":null,"value":1.0})"},
  };
  for (const auto& [params, shown] : progress) {
    EXPECT_EQ(h.call(std::string(R"({"id":10,"method":"progress.set","params":)") + params + "}"),
              R"({"id":10,"result":{"workspace":"workspace:1"}})");
    std::string list = h.call(R"({"id":11,"method":"status.list"})");
    // Only the progress part is searched for, because the reply also carries the pills set
    // earlier.
    EXPECT_NE(list.find(std::string(R"("progress":)") + shown), std::string::npos) << params << " " << list;
  }
  script_untimed(h, {
                {R"({"id":12,"method":"progress.clear"})", R"({"id":12,"result":{"workspace":"workspace:1"}})"},
                {R"({"id":13,"method":"agent.state","params":{"state":"running","summary":"working"}})",
                 R"({"id":13,"result":{"workspace":"workspace:1"}})"},
            });
  using tarn_proto::AgentState;
  // Replies to agent.state name only the workspace, so the stored state is read from the tree. The
  // pair holds copies and stays valid after with_tree returns.
  auto agent = [&] {
    return h.with_tree([](tarn_core::tree::SessionState& st) {
      const auto& ws = st.workspaces.front();
      return std::pair(ws.agent, ws.summary);
    });
  };
  EXPECT_EQ(agent(), std::pair(AgentState::Running, std::optional<std::string>("working")));
  // The cases build on each other. An unknown state, including "Idle" with a capital, is stored as
  // None and is no error. A missing or non-string summary leaves the earlier "working" in place,
  // while an empty string replaces it.
  const std::tuple<const char*, AgentState, std::optional<std::string>> states[] = {
      {R"({"state":"busy"})", AgentState::None, "working"},
      {R"({"state":"needs_input","summary":5})", AgentState::NeedsInput, "working"},
      {R"({"state":"Idle"})", AgentState::None, "working"},
      {R"({"state":"idle","summary":""})", AgentState::Idle, ""},
  };
  for (const auto& [params, state, summary] : states) {
    EXPECT_EQ(h.call(std::string(R"({"id":14,"method":"agent.state","params":)") + params + "}"),
              R"({"id":14,"result":{"workspace":"workspace:1"}})");
    EXPECT_EQ(agent(), std::pair(state, summary)) << params;
  }
  // The list shows the last state set above, and the progress removed by request 12 appears as
  // null instead of being left out.
  std::string ws = h.call(R"({"id":15,"method":"workspace.list"})");
  EXPECT_NE(ws.find(R"("agent":"idle")"), std::string::npos) << ws;
  EXPECT_NE(ws.find(R"("progress":null)"), std::string::npos) << ws;
}

// Follows log entries from append through list, broadcast and clear, and ends with the limit on
// how many are kept.
TEST(RpcStatus, ActivityLog) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  // The client is registered before the workspace is made, so the message count below also shows
  // that workspace.new sends it nothing.
  auto [client, sink] = h.inner->register_client();
  h.script({{R"({"id":1,"method":"workspace.new"})",
             R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"}});
  (void)h.took_tree_notice();
  (void)h.took_dirty_notice();
  // "warn" is accepted as another word for "warning", but case matters: "WARN" is unknown and
  // becomes "info". A message that is missing or not a string is stored as an empty string, and
  // such a source as null.
  const std::pair<const char*, const char*> levels[] = {
      {R"({"level":"warn","source":"hook","message":"a"})", R"({"created_at":T,"level":"warning","message":"a","source":"hook"})"},
      {R"({"level":"WARN","message":"b"})", R"({"created_at":T,"level":"info","message":"b","source":null})"},
      {R"({"level":"warning","message":"c"})", R"({"created_at":T,"level":"warning","message":"c","source":null})"},
      {R"({"level":"success","message":5})", R"({"created_at":T,"level":"success","message":"","source":null})"},
      {R"({"level":"error","message":"e","source":7})", R"({"created_at":T,"level":"error","message":"e","source":null})"},
      {R"({"level":"info"})", R"({"created_at":T,"level":"info","message":"","source":null})"},
  };
  for (const auto& [params, entry] : levels) {
    EXPECT_EQ(h.call(std::string(R"({"id":2,"method":"log.append","params":)") + params + "}"), R"({"id":2,"result":{}})");
    // A limit of 1 returns the newest entry, which is the one just appended.
    EXPECT_EQ(untimed(h.call(R"({"id":3,"method":"log.list","params":{"limit":1}})")),
              std::string(R"({"id":3,"result":{"entries":[)") + entry + "]}}")
        << params;
  }
  // Entries are pushed to clients as messages of their own, so six appends raise no tree notice;
  // they still mark the state as changed.
  EXPECT_FALSE(h.took_tree_notice());
  EXPECT_TRUE(h.took_dirty_notice());
  auto messages = sent(sink);
  ASSERT_EQ(messages.size(), 6u);
  // The append named no workspace, yet the message carries workspace:1, the only one there is. The
  // workspace stands beside the entry and does not appear in the log.list replies.
  EXPECT_EQ(messages[0],
            R"({"type":"log","workspace":"workspace:1","entry":{"level":"warning","source":"hook","message":"a","created_at":T}})");

  // A limit of 0 is honoured and does not mean "no limit". With 2 the two newest entries come
  // back, the older of them first.
  script_untimed(h, {
                {R"({"id":4,"method":"log.list","params":{"limit":0}})", R"({"id":4,"result":{"entries":[]}})"},
                {R"({"id":5,"method":"log.list","params":{"limit":2}})",
                 R"({"id":5,"result":{"entries":[{"created_at":T,"level":"error","message":"e","source":null},)"
                 R"({"created_at":T,"level":"info","message":"","source":null}]}})"},
            });
  // None of these is taken as a small limit. With six entries stored, reading "5" as 5 or 2.5 as 2
  // would cut off "a", the oldest, so finding it shows that the default was used.
  for (const char* limit : {R"(-1)", R"(2.5)", R"("5")", R"(1e2)", R"(null)"}) {
    std::string all = h.call(std::string(R"({"id":6,"method":"log.list","params":{"limit":)") + limit + "}}");
    EXPECT_NE(all.find(R"("message":"a")"), std::string::npos) << limit;
  }
  script_untimed(h, {
                {R"({"id":7,"method":"log.clear"})", R"({"id":7,"result":{}})"},
                {R"({"id":8,"method":"log.list"})", R"({"id":8,"result":{"entries":[]}})"},
            });
  // Clearing behaves like appending: the state has changed, the tree has not.
  EXPECT_FALSE(h.took_tree_notice());
  EXPECT_TRUE(h.took_dirty_notice());

  // The newest 2000 stay.
  for (int i = 0; i <= 2000; ++i) {
    // The loop runs from 0 to 2000, which makes 2001 entries, one more than are kept. The requests
    // go straight to dispatch, without building and parsing JSON text for each.
    tarn_proto::RpcRequest r{1, "log.append", {{"message", std::to_string(i)}}};
    ASSERT_FALSE(h.client.rt.block_on(tarn_core::rpc::dispatch(h.inner, std::move(r))).error);
  }
  auto ends = h.with_tree([](tarn_core::tree::SessionState& st) {
    return std::tuple(st.logs.size(), st.logs.front().message, st.logs.back().message);
  });
  // Entry "0" was dropped to make room for "2000", so the oldest one left is "1".
  EXPECT_EQ(ends, std::tuple(std::size_t{2000}, std::string("1"), std::string("2000")));
  // Without a limit the newest 100 are returned: of the entries up to 2000 those are 1901 to 2000,
  // so 1900 is the first one left out.
  std::string hundred = h.call(R"({"id":9,"method":"log.list"})");
  EXPECT_NE(hundred.find(R"("message":"1901")"), std::string::npos);
  EXPECT_EQ(hundred.find(R"("message":"1900")"), std::string::npos);
}

// A session is kept in two places, an option on the terminal's tmux window and a resume record in
// the tree, and this test compares both.
TEST(RpcStatus, AgentSessions) {
  auto engine = std::make_shared<tarn_test::FakeBrowser>();
  RpcHarness h({.browser = engine});
  ASSERT_TRUE(h.inner);
  h.script({
      {R"({"id":1,"method":"workspace.new"})",
       R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":2,"method":"surface.new","params":{"type":"browser"}})", R"({"id":2,"result":{"surface":"surface:2"}})"},
  });
  (void)h.took_tree_notice();
  (void)h.took_dirty_notice();
  // Returns a copy of the record, or nothing if the surface has none, so that a missing record
  // fails the comparison instead of being dereferenced.
  auto resume = [&](const char* surface) {
    return h.with_tree([&](tarn_core::tree::SessionState& st) {
      auto it = st.resume.find(surface);
      return it == st.resume.end() ? std::optional<tarn_core::tree::TermResume>() : it->second;
    });
  };
  using tarn_core::tree::AgentSession;
  using tarn_core::tree::TermResume;
  // The window is looked up once and kept, because the last part of the test still needs its name
  // in order to remove it.
  auto t = h.term("surface:1");
  ASSERT_TRUE(t);
  // No agent is given, so "claude" is filled in; the window option joins agent and id with a
  // colon.
  h.script({{R"({"id":3,"method":"agent.session","params":{"surface":"1","id":"abc-123","cwd":"/w"}})",
             R"({"id":3,"result":{}})"}});
  EXPECT_EQ(h.window_option(t->window, "@tarn_agent_session"), "claude:abc-123");
  EXPECT_EQ(resume("surface:1"), (TermResume{"/w", AgentSession{"claude", "abc-123"}}));
  // Recording a session changes only what is saved, so clients get no tree notice.
  EXPECT_FALSE(h.took_tree_notice());
  EXPECT_TRUE(h.took_dirty_notice());
  // An empty cwd does not erase the stored one, so surface:1 keeps "/w" while its id changes to
  // Z9. The browser surface gets a resume record as well.
  h.script({
      {R"({"id":4,"method":"agent.session","params":{"surface":"surface:1","agent":"claude","id":"Z9","cwd":""}})",
       R"({"id":4,"result":{}})"},
      {R"({"id":5,"method":"agent.session","params":{"surface":"2","id":"b","cwd":"/b"}})", R"({"id":5,"result":{}})"},
  });
  EXPECT_EQ(h.window_option(t->window, "@tarn_agent_session"), "claude:Z9");
  EXPECT_EQ(resume("surface:1"), (TermResume{"/w", AgentSession{"claude", "Z9"}}));
  EXPECT_EQ(resume("surface:2"), (TermResume{"/b", AgentSession{"claude", "b"}}));
  // A window that has gone keeps only the resume record, without an error.
  h.client.server.tmux({"kill-window", "-t", t->window});
  h.script({{R"({"id":6,"method":"agent.session","params":{"surface":"1","id":"late"}})", R"({"id":6,"result":{}})"}});
  // The request gave no cwd, so "/w" from the first call is still there beside the new id.
  EXPECT_EQ(resume("surface:1"), (TermResume{"/w", AgentSession{"claude", "late"}}));
}

}  // namespace

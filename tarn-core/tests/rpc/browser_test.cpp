// browser.open, browser.report and the routing of every other browser.*
// request: to the desktop app for its own pages, else to the engine.

#include "rpc/harness.hpp"

#include <gtest/gtest.h>

namespace {

using tarn_test::FakeBrowser;
using tarn_test::Options;
using tarn_test::RpcHarness;
using tarn_proto::surface_kind::Browser;

// Gives the browser record of a surface, or null both when no surface has that id and when the
// surface is a terminal. The pointer reaches into the session tree, so the tests use it only
// inside the with_tree callback that lent them the tree.
const Browser* page(tarn_core::tree::SessionState& st, const std::string& id) {
  const auto* sf = st.surface(id);
  return sf ? std::get_if<Browser>(&sf->kind) : nullptr;
}

// Three opens on a tree with no workspace. The first names a surface, so it looks for an existing
// workspace and fails before any id is taken. The second makes ids and asks for a page, which the
// engine refuses. The third succeeds with pane:2, surface:2 and workspace:2, so the ids of the
// refused attempt are not handed out again.
TEST(RpcBrowser, OpenOnAnEmptyTreeMakesAWorkspaceOfItsOwn) {
  auto engine = std::make_shared<FakeBrowser>();
  RpcHarness h(Options{.browser = engine});
  ASSERT_TRUE(h.inner);
  h.script({
      // Named targets mean an existing workspace, even on an empty tree.
      {R"({"id":1,"method":"browser.open","params":{"surface":"surface:9"}})",
       R"({"id":1,"error":{"code":"not_found","message":"workspace not found"}})"},
      {R"({"id":2,"method":"browser.open","params":{"url":"https://refuse.test/"}})",
       R"({"id":2,"error":{"code":"internal","message":"browser: no page for you"}})"},
      {R"({"id":3,"method":"browser.open","params":{"url":"https://a.test/"}})",
       R"({"id":3,"result":{"pane":"pane:2","surface":"surface:2","workspace":"workspace:2"}})"},
  });
  // The not_found request never reached the engine. The refused page is followed by a close under
  // the same id, so an engine that made part of a page is told to drop it.
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"create surface:1 https://refuse.test/", "close surface:1",
                                                        "create surface:2 https://a.test/"}));
  h.with_tree([](tarn_core::tree::SessionState& st) {
    // One workspace, not two: the refused open took workspace:1 as an id but left no entry in the
    // tree. The workspace that remains is both selected and focused on its new pane.
    ASSERT_EQ(st.workspaces.size(), 1u);
    const auto& ws = st.workspaces[0];
    EXPECT_EQ(ws.title, "browser");
    EXPECT_EQ(st.selected_workspace, "workspace:2");
    EXPECT_EQ(ws.focused_pane, "pane:2");
    ASSERT_EQ(ws.panes.size(), 1u);
    EXPECT_EQ(ws.panes[0].active_surface, "surface:2");
    EXPECT_EQ(st.surface("surface:2")->title, "https://a.test/");
    ASSERT_NE(page(st, "surface:2"), nullptr);
    EXPECT_FALSE(page(st, "surface:2")->in_app);
  });
  EXPECT_TRUE(h.took_tree_notice());
  EXPECT_TRUE(h.took_dirty_notice());
}

// Two harnesses: one with no host for pages, where the open is refused by name of the method, and
// one where the desktop app shows pages itself and no engine is needed. In the second the page
// joins the selected workspace as a split, because no target is named.
TEST(RpcBrowser, OpenBesideAPaneAndWhereNoHostCanShowIt) {
  RpcHarness none;
  ASSERT_TRUE(none.inner);
  EXPECT_EQ(none.call(R"({"id":1,"method":"browser.open"})"),
            R"({"id":1,"error":{"code":"unsupported","message":"browser backend not available for browser.open"}})");

  RpcHarness app(Options{.app_browser = true});
  ASSERT_TRUE(app.inner);
  app.script({
      {R"({"id":1,"method":"workspace.new"})",
       R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":2,"method":"browser.open","params":{"side":"down"}})",
       R"({"id":2,"result":{"pane":"pane:2","surface":"surface:2","workspace":"workspace:1"}})"},
      {R"({"id":3,"method":"browser.open","params":{"pane":"pane:9"}})",
       R"({"id":3,"error":{"code":"not_found","message":"no target pane"}})"},
  });
  // With no url given the page starts at about:blank, while its title becomes the plain word
  // browser. When a url is given, the title is that url, as in the test above.
  app.with_tree([](tarn_core::tree::SessionState& st) {
    ASSERT_NE(page(st, "surface:2"), nullptr);
    EXPECT_TRUE(page(st, "surface:2")->in_app);
    EXPECT_EQ(page(st, "surface:2")->url, "about:blank");
    EXPECT_EQ(st.surface("surface:2")->title, "browser");
    EXPECT_EQ(st.workspaces[0].layout.index(), 1u);  // a split
  });
}

// Text that cannot be an address is refused before anything is made: no
// surface, pane or workspace, no id taken, no page asked for.
TEST(RpcBrowser, ABrowserIsMadeOnlyForAnAddress) {
  auto engine = std::make_shared<FakeBrowser>();
  RpcHarness h(Options{.browser = engine});
  ASSERT_TRUE(h.inner);
  const std::string blanks =
      "an address holds no blanks or control characters (a blank is written %20)";
  const std::string scheme = "type it whole, with its scheme, such as https://example.org/ or http://localhost:8080/";
  // Builds the expected error line. The url is pasted into the JSON text as it is, so a caller
  // must pass it already escaped: request 7 sends a tab, and its expected text is given as a
  // backslash followed by t.
  const auto refused = [](int id, const std::string& url, const std::string& why) {
    return R"({"id":)" + std::to_string(id) + R"(,"error":{"code":"invalid_params","message":"invalid URL `)" + url +
           "`: " + why + R"("}})";
  };
  // Three methods can make a page, browser.open, pane.split and surface.new, and all are held to
  // the same address rule. The text localhost:8080/x passes without a scheme and reaches the
  // engine unchanged, while the bare word notes does not pass.
  h.script({
      // On an empty tree, where it would make a workspace of its own.
      {R"({"id":1,"method":"browser.open","params":{"url":"my notes"}})", refused(1, "my notes", scheme)},
      {R"({"id":2,"method":"workspace.new"})",
       R"({"id":2,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":3,"method":"browser.open","params":{"url":"my notes"}})", refused(3, "my notes", scheme)},
      {R"({"id":4,"method":"browser.open","params":{"url":"notes"}})", refused(4, "notes", scheme)},
      {R"({"id":5,"method":"browser.open","params":{"url":""}})", refused(5, "", scheme)},
      {R"({"id":6,"method":"pane.split","params":{"type":"browser","url":"/tmp/a.html"}})",
       refused(6, "/tmp/a.html", scheme)},
      {R"({"id":7,"method":"surface.new","params":{"type":"browser","url":"http://a.test/\tb"}})",
       refused(7, "http://a.test/\\tb", blanks)},
      // Host names get their scheme from the engine; schemes of any kind pass.
      {R"({"id":8,"method":"browser.open","params":{"url":"localhost:8080/x"}})",
       R"({"id":8,"result":{"pane":"pane:2","surface":"surface:2","workspace":"workspace:1"}})"},
      {R"({"id":9,"method":"surface.new","params":{"type":"browser","url":"about:blank"}})",
       R"({"id":9,"result":{"surface":"surface:3"}})"},
  });
  // The ids prove that refusals cost nothing: surface:1 is the terminal of request 2, and after
  // five more refusals the first page still gets surface:2. The engine saw just the two accepted
  // addresses.
  EXPECT_EQ(engine->calls(),
            (std::vector<std::string>{"create surface:2 localhost:8080/x", "create surface:3 about:blank"}));
  h.with_tree([](tarn_core::tree::SessionState& st) {
    ASSERT_EQ(st.workspaces.size(), 1u);
    // One pane came with the workspace and one with browser.open. The page of surface.new became a
    // tab of an existing pane, so it adds none.
    EXPECT_EQ(st.workspaces[0].panes.size(), 2u);
  });
}

TEST(RpcBrowser, ReportRecordsThePageStateItIsGiven) {
  RpcHarness h(Options{.app_browser = true});
  ASSERT_TRUE(h.inner);
  // Targets may be written short, so "1" means surface:1, which exists but is a terminal, and "2"
  // means the page. That is why requests 4 and 5 fail in different ways: one surface is absent,
  // the other is of the wrong kind.
  h.script({
      {R"({"id":1,"method":"workspace.new"})",
       R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":2,"method":"browser.open"})",
       R"({"id":2,"result":{"pane":"pane:2","surface":"surface:2","workspace":"workspace:1"}})"},
      {R"({"id":3,"method":"browser.report"})",
       R"({"id":3,"error":{"code":"invalid_params","message":"surface required"}})"},
      {R"({"id":4,"method":"browser.report","params":{"surface":"surface:9"}})",
       R"({"id":4,"error":{"code":"not_found","message":"surface not found"}})"},
      {R"({"id":5,"method":"browser.report","params":{"surface":"1"}})",
       R"({"id":5,"error":{"code":"invalid_params","message":"not a browser surface"}})"},
      {R"({"id":6,"method":"browser.report","params":{"surface":"2","url":"https://b.test/","loading":true,)"
       R"("can_go_back":true,"title":" B "}})",
       R"({"id":6,"result":{"surface":"surface:2"}})"},
      // Blanks, and values of another kind, change nothing.
      {R"({"id":7,"method":"browser.report","params":{"surface":"surface:2","title":" \t","loading":"no",)"
       R"("can_go_forward":1,"url":7}})",
       R"({"id":7,"result":{"surface":"surface:2"}})"},
  });
  h.with_tree([](tarn_core::tree::SessionState& st) {
    const auto* p = page(st, "surface:2");
    ASSERT_NE(p, nullptr);
    // The values are url, the loading and history flags, and last in_app. The one false flag is
    // can_go_forward: request 7 sent the number 1 for it, which is not a boolean and so is
    // ignored. Its "no" for loading and 7 for url likewise leave the values of request 6 in place.
    EXPECT_EQ(*p, (Browser{"https://b.test/", true, true, false, true}));
    // The title is stored with its surrounding blanks. Only a title made of nothing but blanks, as
    // in request 7, is passed over.
    EXPECT_EQ(st.surface("surface:2")->title, " B ");
  });
  EXPECT_TRUE(h.took_tree_notice());
  EXPECT_TRUE(h.took_dirty_notice());
}

TEST(RpcBrowser, RequestsGoToTheHostOfTheirPage) {
  auto engine = std::make_shared<FakeBrowser>();
  RpcHarness h(Options{.browser = engine});
  ASSERT_TRUE(h.inner);
  // Covers how the page is found when no surface is named. Request 1 has no page to find, and
  // request 5 must skip the focused terminal in pane:1 and settle on surface:2. Request 6 names
  // its surface, so there is no such search and the terminal is refused.
  h.script({
      {R"({"id":1,"method":"browser.url"})", R"({"id":1,"error":{"code":"not_found","message":"surface not found"}})"},
      {R"({"id":2,"method":"workspace.new"})",
       R"({"id":2,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":3,"method":"browser.open","params":{"url":"https://a.test/"}})",
       R"({"id":3,"result":{"pane":"pane:2","surface":"surface:2","workspace":"workspace:1"}})"},
      {R"({"id":4,"method":"pane.focus","params":{"pane":"pane:1"}})",
       R"({"id":4,"result":{"pane":"pane:1","workspace":"workspace:1"}})"},
      // The focused pane shows a terminal: the workspace's page is meant.
      {R"({"id":5,"method":"browser.url"})", R"({"id":5,"result":{}})"},
      // A named terminal has no page: the engine is not asked.
      {R"({"id":6,"method":"browser.click","params":{"surface":"1"}})",
       R"({"id":6,"error":{"code":"invalid_params","message":"surface:1 is a terminal, not a browser surface"}})"},
  });
  // Only calls that begin with "browser." are compared, which leaves out the create call of
  // request 3. The engine is handed the full reference surface:2 although the request named none.
  EXPECT_EQ(engine->calls("browser."), (std::vector<std::string>{"browser.url surface:2"}));

  // A page the app shows goes to the app even with an engine running.
  h.with_tree([](tarn_core::tree::SessionState& st) { st.surface_mut("surface:2")->kind = Browser{"x", false, false, false, true}; });
  EXPECT_EQ(h.call(R"({"id":7,"method":"browser.url"})"),
            R"({"id":7,"error":{"code":"unsupported","message":"this browser runs in the tarn app, and no tarn app is connected"}})");
  EXPECT_EQ(engine->calls("browser.").size(), 1u);

  RpcHarness none;
  ASSERT_TRUE(none.inner);
  EXPECT_EQ(none.call(R"({"id":1,"method":"browser.snapshot"})"),
            R"({"id":1,"error":{"code":"unsupported","message":"browser backend not available for browser.snapshot"}})");
}

// An engine that was wanted and could not be had: every request that needed
// it says why, and that terminals are served all the same; one started
// without an engine by choice says nothing more.
TEST(RpcBrowser, WithoutTheEngineThatWasWantedEveryBrowserRequestSaysWhy) {
  using tarn_core::browser::EngineSlot;
  const std::string why =
      "the browser engine could not be started: failed to spawn /opt/x/chrome: No such file or directory";
  // Walks the slot through a failed start: starting, a progress note, then settled with a reason.
  // The expected answers contain the settled reason and not the progress note. The slot must be
  // settled before the requests are sent, as they are answered from its final state.
  auto failed = EngineSlot::starting();
  failed->note_start("try 6 of 6");
  failed->settle_unavailable(why);
  struct Case {
    const char* name;
    std::shared_ptr<EngineSlot> engine;
    std::string after;  // what follows "browser backend not available" and the method
  };
  const std::vector<Case> cases = {
      {"wanted", failed, ": " + why + "; terminals still work"},
      {"by choice", EngineSlot::settled(nullptr), ""},
  };
  // Each case gets a harness of its own, so ids start from 1 again and the same script fits both.
  for (const auto& c : cases) {
    RpcHarness h(Options{.engine = c.engine});
    ASSERT_TRUE(h.inner);
    // An empty method leaves out the " for ..." part. That is the form surface.new and pane.split
    // answer with, while browser.* requests name themselves.
    auto refused = [&](int id, const std::string& method) {
      return R"({"id":)" + std::to_string(id) +
             R"(,"error":{"code":"unsupported","message":"browser backend not available)" +
             (method.empty() ? "" : " for " + method) + c.after + R"("}})";
    };
    // Ordinary terminal requests are mixed in to show they still work. The last surface.new gets
    // surface:2, so the four refusals before it used up no surface id, on the empty tree or later.
    h.script({
        {R"({"id":1,"method":"browser.open"})", refused(1, "browser.open")},
        {R"({"id":2,"method":"workspace.new"})",
         R"({"id":2,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
        {R"({"id":3,"method":"browser.open"})", refused(3, "browser.open")},
        {R"({"id":4,"method":"browser.snapshot"})", refused(4, "browser.snapshot")},
        {R"({"id":5,"method":"surface.new","params":{"type":"browser"}})", refused(5, "")},
        {R"({"id":6,"method":"pane.split","params":{"type":"browser"}})", refused(6, "")},
        {R"({"id":7,"method":"surface.new"})", R"({"id":7,"result":{"surface":"surface:2"}})"},
    });
  }
}

}  // namespace

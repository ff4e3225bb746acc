// The request methods end to end in-process: exact request lines against a
// real tmux, exact answer lines back.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "rpc/harness.hpp"

namespace {

using tarn_test::RpcHarness;
using Steps = std::vector<std::pair<std::string, std::string>>;

// Walks the common checks on a tree that stays empty. Some requests answer an empty tree with an
// error (workspace.current), others with nulls or an empty list (system.identify, pane.list), and
// clients see that difference.
TEST(RpcDispatch, NamesAndErrorsShared) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  // Method names are matched by exact case. Anything that begins with "browser." is taken as a
  // browser request, even with nothing after the dot, while plain "browser" is an unknown method.
  // Request 13 shows that a named workspace is looked up before the method runs, since system.ping
  // itself has no use for one.
  h.script({
      {R"({"id":1,"method":"system.ping"})", R"({"id":1,"result":{"pong":true}})"},
      {R"({"id":2,"method":"system.ping","params":[1,2]})", R"({"id":2,"result":{"pong":true}})"},
      {R"({"id":3,"method":"System.ping"})",
       R"({"id":3,"error":{"code":"unknown_method","message":"unknown method: System.ping"}})"},
      {R"({"id":4,"method":""})", R"({"id":4,"error":{"code":"unknown_method","message":"unknown method: "}})"},
      {R"({"id":5,"method":"browser"})",
       R"({"id":5,"error":{"code":"unknown_method","message":"unknown method: browser"}})"},
      {R"({"id":6,"method":"browser."})",
       R"({"id":6,"error":{"code":"unsupported","message":"browser backend not available for browser."}})"},
      {R"({"id":7,"method":"browser.back"})",
       R"({"id":7,"error":{"code":"unsupported","message":"browser backend not available for browser.back"}})"},
      {R"({"id":8,"method":"system.identify"})",
       R"({"id":8,"result":{"pane":null,"surface":null,"workspace":null}})"},
      {R"({"id":9,"method":"system.tree"})",
       R"({"id":9,"result":{"folders":[],"host":"testhost","selected_workspace":null,"workspaces":[]}})"},
      {R"({"id":10,"method":"workspace.current"})",
       R"({"id":10,"error":{"code":"not_found","message":"no workspace"}})"},
      {R"({"id":11,"method":"workspace.select"})",
       R"({"id":11,"error":{"code":"not_found","message":"workspace not found"}})"},
      {R"({"id":12,"method":"pane.list"})", R"({"id":12,"result":{"panes":[]}})"},
      {R"({"id":13,"method":"system.ping","params":{"workspace":"nope"}})",
       R"({"id":13,"error":{"code":"not_found","message":"workspace nope not found"}})"},
  });
  // No request above changed the tree, so neither the notice to redraw it nor the one to save it
  // may be pending.
  EXPECT_FALSE(h.took_tree_notice());
  EXPECT_FALSE(h.took_dirty_notice());
}

// A target of the wrong JSON type must not be read as "no target", or the request would fall on
// whatever is focused. With surface.close that would close the user's current tab, so the type is
// refused before any method runs.
TEST(RpcDispatch, ATargetThatIsNotAStringIsRefused) {
  RpcHarness h({.browser = std::make_shared<tarn_test::FakeBrowser>()});
  ASSERT_TRUE(h.inner);
  h.script({{R"({"id":1,"method":"workspace.new","params":{"name":"dev","cwd":"/"}})",
             R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
            {R"({"id":2,"method":"browser.open","params":{"url":"http://127.0.0.1:1/"}})",
             R"({"id":2,"result":{"pane":"pane:2","surface":"surface:2","workspace":"workspace:1"}})"}});
  // The value is raw JSON text pasted into the request, and kind is the wording the error uses for
  // its type.
  struct Case {
    const char* value;
    const char* kind;
  };
  const Case values[] = {{"2", "a number"}, {"true", "a boolean"}, {"[\"surface:2\"]", "an array"},
                         {"{\"id\":\"surface:2\"}", "an object"}};
  const char* methods[] = {"browser.goto", "term.send", "surface.close", "notify.create"};
  // Three keys, four values and four methods give 48 requests. They share id 3, which is harmless
  // because each call is answered before the next is sent.
  for (const char* key : {"surface", "workspace", "pane"})
    for (const Case& v : values)
      for (const char* method : methods) {
        // Carries url, text and title together so that each method finds its other parameters
        // present. The bad target is then the only reason left for a refusal.
        const std::string request = std::string(R"({"id":3,"method":")") + method + R"(","params":{")" + key +
                                    R"(":)" + v.value + R"(,"url":"http://127.0.0.1:1/x","text":"x","title":"t"}})";
        EXPECT_EQ(h.call(request), std::string(R"({"id":3,"error":{"code":"invalid_params","message":"`)") + key +
                                       R"(` must be a string such as \")" + key + R"(:3\", not )" + v.kind + R"("}})")
            << request;
      }
  // Nothing reached the page, and nothing was closed.
  auto* engine = static_cast<tarn_test::FakeBrowser*>(h.inner->browser().get());
  EXPECT_TRUE(engine->calls("browser.goto").empty());
  EXPECT_TRUE(engine->calls("close").empty());
  // null stands for a target not given: the command line writes absent
  // targets so.
  EXPECT_EQ(h.call(R"({"id":4,"method":"browser.goto","params":{"surface":null,"workspace":null,"url":"http://127.0.0.1:1/y"}})"),
            R"({"id":4,"result":{}})");
}

// One long script in which each step builds on the tree the earlier ones left, so a step cannot be
// moved or dropped without changing the ids and layouts expected later.
TEST(RpcDispatch, WorkspacesPanesAndLayout) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  // Ratios are kept as 32-bit floats, so 0.3 comes back as 0.30000001192092896. Request 8 echoes
  // the ratio asked for, 2.0, but the tree of request 9 holds 0.95 as a float: the layout limits
  // it. Splitting upward put pane:2 first, and the swap then made pane:1 first. In pane.swap,
  // "other" needs the full reference, while "pane" also takes the short form. Request 11 inserts
  // surface:4 right after surface:1 without selecting it, so surface:3 stays selected.
  h.script({
      {R"({"id":1,"method":"workspace.new","params":{"name":"dev","cols":100,"rows":40,"cwd":"/"}})",
       R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":2,"method":"pane.split","params":{"side":"up","name":"top"}})",
       R"({"id":2,"result":{"pane":"pane:2","surface":"surface:2"}})"},
      {R"({"id":3,"method":"pane.resize","params":{"pane":"2","ratio":0.3}})",
       R"({"id":3,"result":{"pane":"pane:2","ratio":0.30000001192092896,"workspace":"workspace:1"}})"},
      {R"({"id":4,"method":"pane.swap","params":{"pane":"pane:1","other":"2"}})",
       R"({"id":4,"error":{"code":"not_found","message":"panes not found in one workspace"}})"},
      {R"({"id":5,"method":"pane.swap","params":{"pane":"1","other":"pane:2"}})",
       R"({"id":5,"result":{"other":"pane:2","pane":"pane:1","workspace":"workspace:1"}})"},
      {R"({"id":6,"method":"pane.focus","params":{"pane":"pane:1"}})",
       R"({"id":6,"result":{"pane":"pane:1","workspace":"workspace:1"}})"},
      {R"({"id":7,"method":"pane.list"})",
       R"({"id":7,"result":{"focused_pane":"pane:1","panes":[)"
       R"({"active_surface":"surface:1","id":"pane:1","surfaces":[{"cols":100,"id":"surface:1","kind":"terminal","rows":40,"title":"dev","tmux_pane":"%N"}]},)"
       R"({"active_surface":"surface:2","id":"pane:2","surfaces":[{"cols":100,"id":"surface:2","kind":"terminal","rows":40,"title":"top","tmux_pane":"%N"}]}],)"
       R"("workspace":"workspace:1"}})"},
      {R"({"id":8,"method":"pane.resize","params":{"ratio":2}})",
       R"({"id":8,"result":{"pane":"pane:1","ratio":2.0,"workspace":"workspace:1"}})"},
      {R"({"id":9,"method":"system.tree"})",
       R"({"id":9,"result":{"folders":[],"host":"testhost","selected_workspace":"workspace:1","workspaces":[{"agent":"none","cwd":"/","focused_pane":"pane:1","folder":null,"git_branch":null,"id":"workspace:1",)"
       R"("layout":{"direction":"vertical","first":{"pane":"pane:1","type":"pane"},"ratio":0.949999988079071,"second":{"pane":"pane:2","type":"pane"},"type":"split"},)"
       R"("panes":[{"active_surface":"surface:1","id":"pane:1","surfaces":[{"cols":100,"id":"surface:1","kind":"terminal","rows":40,"title":"dev","tmux_pane":"%N"}]},)"
       R"({"active_surface":"surface:2","id":"pane:2","surfaces":[{"cols":100,"id":"surface:2","kind":"terminal","rows":40,"title":"top","tmux_pane":"%N"}]}],)"
       R"("ports":[],"pr":null,"progress":null,"status_pills":[],"summary":null,"title":"dev","unread_notifications":0}]}})"},
      {R"({"id":10,"method":"surface.new","params":{"pane":"pane:1","name":"logs"}})",
       R"({"id":10,"result":{"surface":"surface:3"}})"},
      {R"({"id":11,"method":"surface.new","params":{"pane":"pane:1","after":"surface:1","focus":false}})",
       R"({"id":11,"result":{"surface":"surface:4"}})"},
      {R"({"id":12,"method":"pane.surfaces","params":{"pane":"pane:1"}})",
       R"({"id":12,"result":{"pane":"pane:1","surfaces":[)"
       R"({"id":"surface:1","selected":false,"title":"dev","type":"terminal"},)"
       R"({"id":"surface:4","selected":false,"title":"shell","type":"terminal"},)"
       R"({"id":"surface:3","selected":true,"title":"logs","type":"terminal"}],"workspace":"workspace:1"}})"},
      {R"({"id":13,"method":"surface.move","params":{"surface":"3","index":0}})",
       R"({"id":13,"result":{"pane":"pane:1","surface":"surface:3","workspace":"workspace:1"}})"},
      {R"({"id":14,"method":"surface.move","params":{"surface":"3","before":"surface:3"}})",
       R"({"id":14,"error":{"code":"not_found","message":"surface surface:3 not found"}})"},
      {R"({"id":15,"method":"surface.split","params":{"surface":"4","side":"left"}})",
       R"({"id":15,"result":{"pane":"pane:3","surface":"surface:4"}})"},
      {R"({"id":16,"method":"surface.rename","params":{"surface":"4","title":""}})",
       R"({"id":16,"result":{"surface":"surface:4"}})"},
      {R"({"id":17,"method":"surface.rename","params":{"title":5}})",
       R"({"id":17,"error":{"code":"invalid_params","message":"title required"}})"},
      {R"({"id":18,"method":"pane.surfaces","params":{"pane":"pane:3"}})",
       R"({"id":18,"result":{"pane":"pane:3","surfaces":[{"id":"surface:4","selected":true,"title":"","type":"terminal"}],"workspace":"workspace:1"}})"},
  });
  // The terminals are real windows, tagged with their surfaces.
  for (const char* sf : {"surface:1", "surface:2", "surface:3", "surface:4"}) {
    auto term = h.term(sf);
    ASSERT_TRUE(term) << sf;
    EXPECT_EQ(h.window_option(term->window, "@tarn_surface"), sf);
    EXPECT_EQ(h.window_option(term->window, "@tarn_workspace"), "workspace:1");
  }
  // The split gave no size of its own, yet its window has the full 100 by 40 of the workspace.
  // Splitting divides the layout in the tree and does not halve the terminal.
  auto t2 = h.term("surface:2");
  EXPECT_EQ(h.client.server.tmux1({"display-message", "-p", "-t", t2->pane, "#{window_width}x#{window_height}"}),
            "100x40");
}

// Whether a process named `name` runs as a child of `pid`.
bool runs_child(const std::string& pid, const std::string& name) {
  std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
  for (std::string child; children >> child;) {
    std::string comm;
    std::getline(std::ifstream("/proc/" + child + "/comm"), comm);
    if (comm == name) return true;
  }
  return false;
}

// A terminal's command runs under sh -c, and a shell without job control
// stays in the foreground while its program runs: tmux then names the
// shell. The busy test names the program it waits for.
TEST(RpcDispatch, BusyCloseSeesTheProgramUnderAShell) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  // The second command is a list, with an echo after sleep, so the shell has to stay alive to run
  // the rest. In both workspaces a shell is then the parent of sleep, which is the arrangement
  // under test.
  h.script({
      {R"({"id":1,"method":"workspace.new","params":{"command":"sleep 1000"}})",
       R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":2,"method":"workspace.new","params":{"command":"cd / && sleep 1000; echo"}})",
       R"({"id":2,"result":{"pane":"pane:2","surface":"surface:2","workspace":"workspace:2"}})"},
  });
  for (const char* sf : {"surface:1", "surface:2"}) {
    auto t = h.term(sf);
    ASSERT_TRUE(t) << sf;
    // The pid of the pane is that of the shell tmux started, so sleep has to be sought among its
    // children.
    const std::string pid = h.client.server.tmux1({"display-message", "-p", "-t", t->pane, "#{pane_pid}"});
    // Waits until the shell has really started sleep. Asked earlier, the busy test could find an
    // idle shell and close the terminal.
    ASSERT_TRUE(tarn_test::eventually([&] { return runs_child(pid, "sleep"); })) << sf;
    // Confirms the premise: tmux itself reports sh for this pane. The word "sleep" in the answers
    // below can therefore only come from looking beneath the shell.
    EXPECT_EQ(h.client.server.tmux1({"display-message", "-p", "-t", t->pane, "#{pane_current_command}"}), "sh");
  }
  h.script({
      {R"({"id":3,"method":"workspace.close","params":{"workspace":"1","if_idle":true}})",
       R"({"id":3,"error":{"code":"busy","message":"sleep"}})"},
      {R"({"id":4,"method":"surface.close","params":{"surface":"2","if_idle":true}})",
       R"({"id":4,"error":{"code":"busy","message":"sleep"}})"},
  });
  // A refused close must leave both workspaces in the tree, whether it was asked for by workspace
  // or by surface.
  EXPECT_TRUE(h.with_tree([](auto& st) { return st.workspace("workspace:1") && st.workspace("workspace:2"); }));
}

TEST(RpcDispatch, SurfacesAcrossWorkspacesAndBusyClose) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  // Making workspace:2 does not take the selection from workspace:1, as request 3 shows. The
  // unnamed workspace takes its name from the first word of its command, with leading blanks
  // skipped, so request 4 can address it as "exec".
  h.script({
      {R"({"id":1,"method":"workspace.new","params":{"name":"dev"}})",
       R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":2,"method":"workspace.new","params":{"command":"  exec  sleep 600"}})",
       R"({"id":2,"result":{"pane":"pane:2","surface":"surface:2","workspace":"workspace:2"}})"},
      {R"({"id":3,"method":"workspace.current"})", R"({"id":3,"result":{"workspace":"workspace:1"}})"},
      {R"({"id":4,"method":"surface.new","params":{"workspace":"exec"}})",
       R"({"id":4,"result":{"surface":"surface:3"}})"},
      {R"({"id":5,"method":"surface.move","params":{"surface":"3","workspace":"1"}})",
       R"({"id":5,"result":{"pane":"pane:1","surface":"surface:3","workspace":"workspace:1"}})"},
  });
  auto t2 = h.term("surface:2");
  ASSERT_TRUE(t2);
  // The command begins with exec, so sleep replaces the shell and tmux names it directly. Until
  // that has happened the terminal could still pass for idle, and request 6 would close it.
  ASSERT_TRUE(tarn_test::eventually([&] {
    return h.client.server.tmux1({"display-message", "-p", "-t", t2->pane, "#{pane_current_command}"}) == "sleep";
  }));
  // After the rename two workspaces are called dev, and a name that fits both is refused, not
  // settled by order. Request 9 is refused because the move would only swap one single-surface
  // workspace for another. In request 10 surface:3 leaves workspace:1 with surface:1 alone, which
  // is why closing that idle shell in request 13 ends the workspace.
  h.script({
      {R"({"id":6,"method":"workspace.close","params":{"workspace":"2","if_idle":true}})",
       R"({"id":6,"error":{"code":"busy","message":"sleep"}})"},
      {R"({"id":7,"method":"workspace.rename","params":{"workspace":"workspace:2","title":"dev"}})",
       R"({"id":7,"result":{"workspace":"workspace:2"}})"},
      {R"({"id":8,"method":"workspace.select","params":{"workspace":"dev"}})",
       R"({"id":8,"error":{"code":"invalid_params","message":"2 workspaces are named \"dev\"; use a ref like workspace:1"}})"},
      {R"({"id":9,"method":"surface.move_to_new_workspace","params":{"surface":"2"}})",
       R"({"id":9,"error":{"code":"invalid_params","message":"the surface is the only one in its workspace"}})"},
      {R"({"id":10,"method":"surface.move_to_new_workspace","params":{"surface":"3","title":"  ","focus":true}})",
       R"({"id":10,"result":{"pane":"pane:3","surface":"surface:3","workspace":"workspace:3"}})"},
      {R"({"id":11,"method":"workspace.current"})", R"({"id":11,"result":{"workspace":"workspace:3"}})"},
      {R"({"id":12,"method":"surface.close","params":{"surface":"2","if_idle":true}})",
       R"({"id":12,"error":{"code":"busy","message":"sleep"}})"},
      {R"({"id":13,"method":"surface.close","params":{"surface":"1","if_idle":true}})",
       R"({"id":13,"result":{"surface":"surface:1"}})"},
  });
  // surface:3 went to workspace:1 and then to a workspace of its own; its
  // window's tag followed it.
  auto t3 = h.term("surface:3");
  ASSERT_TRUE(t3);
  EXPECT_EQ(h.window_option(t3->window, "@tarn_workspace"), "workspace:3");
  // The title sent was two blanks, which counts as no title, so the workspace falls back to
  // "shell".
  EXPECT_EQ(h.with_tree([](auto& st) { return st.workspace("workspace:3")->title; }), "shell");
  // Closing the last surface closed workspace:1 and killed the window.
  EXPECT_FALSE(h.with_tree([](auto& st) { return st.workspace("workspace:1") != nullptr; }));
  // Here if_idle is the string "true" and not a boolean, so it does not count as set. The close
  // goes ahead although sleep is still running, unlike request 6 with a real true.
  EXPECT_EQ(h.call(R"({"id":14,"method":"workspace.close","params":{"workspace":"workspace:2","if_idle":"true"}})"),
            R"({"id":14,"result":{"workspace":"workspace:2"}})");
  // The window id was kept from before the close, since afterwards the surface has no terminal
  // record left to ask.
  EXPECT_FALSE(h.window_exists(t2->window));
  EXPECT_FALSE(h.term("surface:2"));
  // Compares only the first 45 characters, enough to see that the answer is a list whose first
  // entry is a workspace.
  EXPECT_EQ(h.call(R"({"id":15,"method":"workspace.list"})").substr(0, 45),
            R"({"id":15,"result":{"workspaces":[{"agent":"no)");
  // Closing workspaces that were not selected leaves the selection where request 10 put it.
  EXPECT_EQ(h.with_tree([](auto& st) { return st.selected_workspace; }), "workspace:3");
}

TEST(RpcDispatch, WorkspaceOrderAndFolders) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  // Workspaces are addressed here by name as well as by reference; "workspace 3" is the title an
  // unnamed one was given. Traced as workspace numbers, the order starts as 1 2 3, becomes 2 3 1
  // after request 16, 3 2 1 after request 17, and 3 1 2 after request 20, where index 99 lies past
  // the end and means last. The failed request 12 takes no id, so request 13 still gets
  // workspace:1.
  h.script({
      {R"({"id":1,"method":"folder.new"})", R"({"id":1,"result":{"folder":"folder:1"}})"},
      {R"({"id":2,"method":"folder.new","params":{"name":"b","parent":"folder:1"}})",
       R"({"id":2,"result":{"folder":"folder:2"}})"},
      {R"({"id":3,"method":"folder.new","params":{"parent":"folder:9"}})",
       R"({"id":3,"error":{"code":"not_found","message":"folder folder:9 not found"}})"},
      {R"({"id":4,"method":"folder.new","params":{"name":""}})", R"({"id":4,"result":{"folder":"folder:3"}})"},
      {R"({"id":5,"method":"folder.move","params":{"folder":"folder:3","parent":"folder:1","index":0}})",
       R"({"id":5,"result":{"folder":"folder:3"}})"},
      {R"({"id":6,"method":"folder.move","params":{"folder":"folder:1","parent":"folder:2"}})",
       R"({"id":6,"error":{"code":"invalid_params","message":"a folder cannot move into itself or one of its own folders"}})"},
      {R"({"id":7,"method":"folder.move","params":{"folder":"folder:1","parent":"folder:7"}})",
       R"({"id":7,"error":{"code":"not_found","message":"target parent folder not found"}})"},
      {R"({"id":8,"method":"folder.move","params":{"parent":"folder:7"}})",
       R"({"id":8,"error":{"code":"invalid_params","message":"folder required"}})"},
      {R"({"id":9,"method":"folder.rename","params":{}})",
       R"({"id":9,"error":{"code":"invalid_params","message":"folder required"}})"},
      {R"({"id":10,"method":"folder.rename","params":{"folder":"folder:2"}})",
       R"({"id":10,"error":{"code":"invalid_params","message":"name required"}})"},
      {R"({"id":11,"method":"folder.rename","params":{"folder":"folder:2","name":"B"}})",
       R"({"id":11,"result":{"folder":"folder:2"}})"},
      {R"({"id":12,"method":"workspace.new","params":{"name":"a","folder":"folder:9"}})",
       R"({"id":12,"error":{"code":"not_found","message":"folder folder:9 not found"}})"},
      {R"({"id":13,"method":"workspace.new","params":{"name":"a","folder":"folder:2"}})",
       R"({"id":13,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":14,"method":"workspace.new","params":{"name":"b"}})",
       R"({"id":14,"result":{"pane":"pane:2","surface":"surface:2","workspace":"workspace:2"}})"},
      {R"({"id":15,"method":"workspace.new"})",
       R"({"id":15,"result":{"pane":"pane:3","surface":"surface:3","workspace":"workspace:3"}})"},
      {R"({"id":16,"method":"workspace.move","params":{"workspace":"a","after":"workspace:3"}})",
       R"({"id":16,"result":{"workspace":"workspace:1"}})"},
      {R"({"id":17,"method":"workspace.move","params":{"workspace":"workspace 3","before":"workspace:2"}})",
       R"({"id":17,"result":{"workspace":"workspace:3"}})"},
      {R"({"id":18,"method":"workspace.move","params":{"workspace":"b","before":"workspace:9"}})",
       R"({"id":18,"error":{"code":"not_found","message":"workspace workspace:9 not found"}})"},
      {R"({"id":19,"method":"workspace.move","params":{"workspace":"b","folder":"folder:9"}})",
       R"({"id":19,"error":{"code":"not_found","message":"folder folder:9 not found"}})"},
      {R"({"id":20,"method":"workspace.move","params":{"workspace":"b","folder":"folder:3","index":99}})",
       R"({"id":20,"result":{"workspace":"workspace:2"}})"},
      {R"({"id":21,"method":"folder.close","params":{"folder":"folder:1"}})", R"({"id":21,"result":{}})"},
      {R"({"id":22,"method":"folder.close","params":{"folder":"folder:1"}})",
       R"({"id":22,"error":{"code":"not_found","message":"folder not found"}})"},
  });
  // Flattens the order and nesting into one string, each entry as id(title,folder) with "-" for
  // none. A single comparison then covers position, name and parent together.
  auto order = h.with_tree([](auto& st) {
    std::string out;
    for (const auto& w : st.workspaces) out += w.id + "(" + w.title + "," + w.folder.value_or("-") + ") ";
    for (const auto& f : st.folders) out += f.id + "(" + f.name + "," + f.parent.value_or("-") + ") ";
    return out;
  });
  // workspace:1 took its anchor's folder (none); folder:1's children moved up.
  EXPECT_EQ(order,
            "workspace:3(workspace 3,-) workspace:1(a,-) workspace:2(b,folder:3) "
            "folder:3(,-) folder:2(B,-) ");
}

// A request with focus set to false still makes its pane or surface, but leaves the focus where it
// was. The tree is read after each call because the answers do not tell which pane has the focus.
TEST(RpcDispatch, FocusGuardKeepsFocus) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  EXPECT_EQ(h.call(R"({"id":1,"method":"workspace.new"})"),
            R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})");
  h.took_tree_notice();
  EXPECT_EQ(h.call(R"({"id":2,"method":"pane.split","params":{"focus":false}})"),
            R"({"id":2,"result":{"pane":"pane:2","surface":"surface:2"}})");
  EXPECT_EQ(h.with_tree([](auto& st) { return st.workspace("workspace:1")->focused_pane; }), "pane:1");
  EXPECT_EQ(h.call(R"({"id":3,"method":"surface.new","params":{"pane":"pane:1","focus":false}})"),
            R"({"id":3,"result":{"surface":"surface:3"}})");
  // Tabs have a selection of their own apart from the focused pane: the new surface:3 is in
  // pane:1, yet surface:1 stays the active one.
  EXPECT_EQ(h.with_tree([](auto& st) { return st.workspace("workspace:1")->panes[0].active_surface; }), "surface:1");
  // The string "false" is not the boolean, so the default applies and the new pane takes the
  // focus.
  EXPECT_EQ(h.call(R"({"id":4,"method":"pane.split","params":{"focus":"false"}})"),
            R"({"id":4,"result":{"pane":"pane:3","surface":"surface:4"}})");
  EXPECT_EQ(h.with_tree([](auto& st) { return st.workspace("workspace:1")->focused_pane; }), "pane:3");
  // A failed split restores nothing.
  EXPECT_EQ(h.call(R"({"id":5,"method":"pane.split","params":{"pane":"pane:9","focus":false}})"),
            R"({"id":5,"error":{"code":"not_found","message":"no target pane"}})");
}

// tmux expands #(...) in its formats by running the text as a shell command. A workspace name
// comes from the client, so it must reach the tree unchanged and never be run on the way to a
// window title.
TEST(RpcDispatch, TerminalsSeeTheirIdsAndTitlesRunNothing) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  auto out = h.client.server.dir() / "ids";
  auto marker = h.client.server.dir() / "pwned";
  // The name holds a command that would create the marker file, and a line break as well. The
  // terminal's own command writes the two ids from its environment to a file, then keeps running
  // so that the terminal stays open while the tree is read.
  nlohmann::json params = {
      {"name", "#(touch " + marker.string() + ")\nsecond"},
      {"command", "printf '%s %s' \"$TARN_WORKSPACE_ID\" \"$TARN_SURFACE_ID\" > " + out.string() + "; exec sleep 600"},
      {"cols", 70000}};
  nlohmann::json request = {{"id", 1}, {"method", "workspace.new"}, {"params", params}};
  EXPECT_EQ(h.call(request.dump()),
            R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})");
  // The shell creates the file before printf fills it, so existence alone is not enough; the size
  // has to be above zero as well.
  ASSERT_TRUE(tarn_test::eventually([&] { return std::filesystem::exists(out) && std::filesystem::file_size(out) > 0; }));
  std::ifstream f(out);
  std::string ids((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(ids, "workspace:1 surface:1");
  // Looked at only after the terminal's command has run, by when the window has been made with its
  // name.
  EXPECT_FALSE(std::filesystem::exists(marker));
  auto tree = h.with_tree([](auto& st) { return st.to_tree(); });
  EXPECT_EQ(tree.workspaces[0].title, "#(touch " + marker.string() + ")\nsecond");
  const auto& term = std::get<tarn_proto::surface_kind::Terminal>(tree.workspaces[0].panes[0].surfaces[0].kind);
  // The 70000 columns asked for are cut to 65535, the most 16 bits can hold, and do not wrap round
  // to 4464. The rows were not given and come out as 30.
  EXPECT_EQ(term.cols, 65535);
  EXPECT_EQ(term.rows, 30);
}

// The harness points at a tmux session that does not exist, so making the window fails after the
// request itself was found valid. The workspace must not stay behind without a terminal.
TEST(RpcDispatch, FailedTerminalLeavesNoTrace) {
  RpcHarness h(tarn_test::Options{.session = "no-such-session"});
  ASSERT_TRUE(h.inner);
  std::string r = h.call(R"({"id":1,"method":"workspace.new"})");
  // Only the start of the answer is fixed; what follows "tmux: " is tmux's own wording.
  EXPECT_TRUE(r.starts_with(R"({"id":1,"error":{"code":"internal","message":"tmux: )")) << r;
  EXPECT_FALSE(h.took_tree_notice());
  EXPECT_FALSE(h.took_dirty_notice());
  // Neither the list nor the selection may refer to the workspace that failed, and no notice was
  // given for it.
  EXPECT_EQ(h.with_tree([](auto& st) { return st.workspaces.size(); }), 0u);
  EXPECT_EQ(h.with_tree([](auto& st) { return st.selected_workspace; }), std::nullopt);
  EXPECT_EQ(h.with_tree([](auto& st) { return st.counters.surface; }), 1u);
}

// A new terminal starts in the directory asked for or not at all: tmux
// would start it elsewhere without a word. A refusal makes nothing: no
// tree entry, no reference handed out, no window, no notice.
TEST(RpcDispatch, ATerminalStartsOnlyInADirectoryThatExists) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  const auto dir = h.client.server.dir();
  std::filesystem::create_directories(dir / "here");
  std::ofstream(dir / "a-file") << "x";
  // Gives the loop a pane to split and to add tabs to. Its notices are taken straight away so that
  // they are not mistaken for those of a refused request.
  ASSERT_EQ(h.call(R"({"id":1,"method":"workspace.new","params":{"cwd":"/"}})"),
            R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})");
  (void)h.took_tree_notice();
  (void)h.took_dirty_notice();

  struct Case {
    std::optional<std::string> cwd;  // none: no "cwd" member
    const char* refused;             // the message before the cwd, or null when the terminal is made
  };
  const std::string missing = (dir / "src" / "api").string();
  const std::string file = (dir / "a-file").string();
  const std::string here = (dir / "here").string();
  // The last but one path goes through ".." and ends in a slash, yet names the same directory as
  // the one before it, so it is accepted. The check is about what the path leads to, not how it is
  // spelled.
  const Case cases[] = {
      {missing, "cwd is not a directory: "},
      {file, "cwd is not a directory: "},
      {missing + "/", "cwd is not a directory: "},
      // Relative and empty names would be read from the daemon's own
      // directory, which is nobody's project.
      {"no-such-dir-here", "cwd is not an absolute path: "},
      {".", "cwd is not an absolute path: "},
      {"", "cwd is empty"},
      {here, nullptr},
      {here + "/../here/", nullptr},
      {std::nullopt, nullptr},
  };
  const char* methods[] = {"workspace.new", "pane.split", "surface.new"};
  // Nine directories with three methods make 27 requests on one harness. The accepted ones leave
  // their terminals in the tree, so each round compares with its own starting state and not with a
  // fixed one.
  for (const auto& c : cases)
    for (const char* method : methods) {
      nlohmann::json params = {{"pane", "pane:1"}};
      if (c.cwd) params["cwd"] = *c.cwd;
      const nlohmann::json request = {{"id", 2}, {"method", method}, {"params", params}};
      SCOPED_TRACE(request.dump());
      // Three snapshots, each for a different leftover: the tree for entries, the counters for
      // references used up without an entry, and tmux's own list for windows the tree knows
      // nothing about.
      const auto tree_before = h.call(R"({"id":3,"method":"system.tree"})");
      const auto counters_before = h.with_tree([](auto& st) { return st.counters; });
      const auto windows_before = h.client.server.tmux({"list-windows", "-a", "-F", "#{window_id}"});
      const std::string answer = h.call(request.dump());
      if (c.refused) {
        // The path follows the message directly. For the empty directory this adds nothing, so the
        // same expression gives "cwd is empty".
        EXPECT_EQ(answer, R"({"id":2,"error":{"code":"invalid_params","message":")" + std::string(c.refused) +
                              *c.cwd + R"("}})");
        EXPECT_EQ(h.call(R"({"id":3,"method":"system.tree"})"), tree_before);
        EXPECT_EQ(h.with_tree([](auto& st) { return st.counters; }), counters_before);
        EXPECT_EQ(h.client.server.tmux({"list-windows", "-a", "-F", "#{window_id}"}), windows_before);
        EXPECT_FALSE(h.took_tree_notice());
        EXPECT_FALSE(h.took_dirty_notice());
        continue;
      }
      // The answer is parsed here and not compared whole, because the ids depend on how many
      // terminals earlier rounds have made.
      auto result = nlohmann::json::parse(answer);
      ASSERT_TRUE(result.contains("result")) << answer;
      const std::string surface = result["result"]["surface"];
      auto term = h.term(surface);
      ASSERT_TRUE(term);
      if (c.cwd && !c.cwd->empty()) {
        // Polled, since the new process needs a moment before tmux can report its directory. tmux
        // gives the path with links resolved, so it is compared with the canonical form, which
        // also covers a temporary directory reached through a link.
        EXPECT_TRUE(tarn_test::eventually([&] {
          return std::filesystem::path(h.client.server.tmux1(
                     {"display-message", "-p", "-t", term->pane, "#{pane_current_path}"})) ==
                 std::filesystem::canonical(here);
        }));
      }
      (void)h.took_tree_notice();
      (void)h.took_dirty_notice();
    }
}

TEST(RpcDispatch, BrowserSurfacesWithAnEngine) {
  auto engine = std::make_shared<tarn_test::FakeBrowser>();
  RpcHarness h(tarn_test::Options{.browser = engine});
  ASSERT_TRUE(h.inner);
  // The type is matched by exact case: "Browser" is not "browser", and request 4 makes a terminal.
  // It gets surface:4 because the refused page of request 3 had already taken surface:3. Both tabs
  // of pane:2 are then listed, and only the page has a url.
  h.script({
      {R"({"id":1,"method":"workspace.new"})",
       R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":2,"method":"pane.split","params":{"type":"browser","url":"https://a.test/"}})",
       R"({"id":2,"result":{"pane":"pane:2","surface":"surface:2","workspace":"workspace:1"}})"},
      {R"({"id":3,"method":"surface.new","params":{"type":"browser","url":"https://refuse.test/"}})",
       R"({"id":3,"error":{"code":"internal","message":"browser: no page for you"}})"},
      {R"({"id":4,"method":"surface.new","params":{"type":"Browser"}})", R"({"id":4,"result":{"surface":"surface:4"}})"},
      {R"({"id":5,"method":"pane.surfaces","params":{"pane":"pane:2"}})",
       R"({"id":5,"result":{"pane":"pane:2","surfaces":[{"id":"surface:2","selected":false,"title":"https://a.test/","type":"browser","url":"https://a.test/"},)"
       R"({"id":"surface:4","selected":true,"title":"shell","type":"terminal"}],"workspace":"workspace:1"}})"},
      {R"({"id":6,"method":"workspace.close"})", R"({"id":6,"result":{"workspace":"workspace:1"}})"},
  });
  // Closing the workspace also closes its page in the engine. The terminals surface:1 and
  // surface:4 went with it, but the engine never hears of them.
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"create surface:2 https://a.test/",
                                                        "create surface:3 https://refuse.test/",
                                                        // A refused page is closed too: the engine may hold half of it.
                                                        "close surface:3", "close surface:2"}));
}

TEST(RpcDispatch, BrowserSurfacesWithoutEngine) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  // Being refused for lack of an engine takes no id: after two refusals the terminal of request 4
  // gets surface:2. With an engine that turns a page down, as in the test above, the id is lost.
  h.script({
      {R"({"id":1,"method":"workspace.new"})",
       R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":2,"method":"surface.new","params":{"type":"browser"}})",
       R"({"id":2,"error":{"code":"unsupported","message":"browser backend not available"}})"},
      {R"({"id":3,"method":"pane.split","params":{"type":"browser"}})",
       R"({"id":3,"error":{"code":"unsupported","message":"browser backend not available"}})"},
      {R"({"id":4,"method":"surface.new"})", R"({"id":4,"result":{"surface":"surface:2"}})"},
  });
  // The same request as above succeeds once the app shows pages itself, and no engine is involved.
  // The in_app mark then tells later requests which host has the page.
  RpcHarness app(tarn_test::Options{.app_browser = true});
  ASSERT_TRUE(app.inner);
  app.script({
      {R"({"id":1,"method":"workspace.new"})",
       R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":2,"method":"surface.new","params":{"type":"browser"}})", R"({"id":2,"result":{"surface":"surface:2"}})"},
  });
  EXPECT_TRUE(app.with_tree([](auto& st) {
    return std::get<tarn_proto::surface_kind::Browser>(st.surface("surface:2")->kind).in_app;
  }));
}

// One method calling another gets a plain string on failure: the method's name, a colon and the
// message, without the not_found code. On success it gets the bare result with no id around it.
// Params may be null for a method that needs none.
TEST(RpcDispatch, SubCallLosesTheCode) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  auto r = h.client.rt.block_on(
      tarn_core::rpc::sub_call(h.inner, "workspace.new", nlohmann::json{{"folder", "folder:4"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "workspace.new: folder folder:4 not found");
  auto ok = h.client.rt.block_on(tarn_core::rpc::sub_call(h.inner, "system.ping", nullptr));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (nlohmann::json{{"pong", true}}));
}

}  // namespace

namespace {

// Which notices each kind of change gives: both for saved changes, the tree
// notice alone for focus and divider moves, none for reads and failures.
TEST(RpcDispatch, NoticesFollowTheChange) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  ASSERT_EQ(h.call(R"({"id":1,"method":"workspace.new"})"),
            R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})");
  ASSERT_EQ(h.call(R"({"id":2,"method":"pane.split"})"), R"({"id":2,"result":{"pane":"pane:2","surface":"surface:2"}})");
  // Puts three unread notifications on the workspace directly in the tree, for the count after the
  // loop to check.
  h.with_tree([](tarn_core::tree::SessionState& st) {
    for (int i = 0; i < 3; ++i) {
      tarn_proto::Notification n;
      n.title = "t";
      n.workspace = "workspace:1";
      st.add_notification(n);
    }
    return 0;
  });
  struct Case {
    const char* request;
    bool tree, dirty;
  };
  // The order matters. Request 4 moves the focus to pane:1, and the resize after it and the one
  // after the loop act on that focused pane. The failing requests come last and must not raise a
  // notice of their own.
  const Case cases[] = {
      {R"({"id":3,"method":"workspace.select"})", true, true},
      {R"({"id":4,"method":"pane.focus","params":{"pane":"pane:1"}})", true, false},
      {R"({"id":5,"method":"pane.resize","params":{"ratio":0.25}})", true, false},
      {R"({"id":6,"method":"surface.rename","params":{"title":"x"}})", true, true},
      {R"({"id":7,"method":"folder.new"})", true, true},
      {R"({"id":8,"method":"workspace.list"})", false, false},
      {R"({"id":9,"method":"pane.surfaces"})", false, false},
      {R"({"id":10,"method":"system.identify"})", false, false},
      {R"({"id":11,"method":"folder.close","params":{"folder":"folder:9"}})", false, false},
      {R"({"id":12,"method":"pane.focus","params":{"pane":"pane:9"}})", false, false},
  };
  // Taking a notice also clears it. The setup above left some pending, and they would otherwise be
  // counted for the first case.
  h.took_tree_notice();
  h.took_dirty_notice();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    h.call(c.request);
    EXPECT_EQ(h.took_tree_notice(), c.tree);
    EXPECT_EQ(h.took_dirty_notice(), c.dirty);
  }
  // The unread state is held twice, in each notification and as a count on the workspace, and both
  // have to reach zero together. Nothing marked them read explicitly; selecting and focusing did.
  auto unread = h.with_tree([](auto& st) {
    std::size_t n = 0;
    for (const auto& note : st.notifications) n += note.read ? 0 : 1;
    return std::make_pair(n, st.workspace("workspace:1")->unread_notifications);
  });
  EXPECT_EQ(unread, std::make_pair(std::size_t{0}, std::uint32_t{0}));
  // 1e39 is a valid double but beyond the largest 32-bit float, about 3.4e38, so it becomes
  // infinity. JSON has no way to write that, and the answer shows null.
  EXPECT_EQ(h.call(R"({"id":13,"method":"pane.resize","params":{"ratio":1e39}})"),
            R"({"id":13,"result":{"pane":"pane:1","ratio":null,"workspace":"workspace:1"}})");
}

}  // namespace

namespace {

TEST(RpcDispatch, NewWorkspacesLearnTheirBranch) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  auto repo = h.client.server.dir() / "repo";
  std::filesystem::create_directories(repo);
  int st = 0;
  // The branch is named outright so that the result does not depend on the machine's git settings.
  // The commit below brings its own user name and email for the same reason, and may be empty
  // because only the branch matters.
  tarn_test::run_program({"git", "-C", repo.string(), "init", "-q", "-b", "topic"}, &st);
  tarn_test::run_program({"git", "-C", repo.string(), "-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q",
                          "--allow-empty", "-m", "x"},
                         &st);
  ASSERT_EQ(st, 0);
  nlohmann::json request = {{"id", 1}, {"method", "workspace.new"}, {"params", {{"cwd", repo.string()}}}};
  EXPECT_EQ(h.call(request.dump()),
            R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})");
  // Read straight after the answer without waiting, so the branch has to be in the tree by the
  // time workspace.new answers.
  EXPECT_EQ(h.with_tree([](auto& s) { return s.workspace("workspace:1")->git_branch; }), "topic");
  // Adds a second tab first, because a surface that is alone in its workspace cannot be moved out
  // of it. The workspace made by the move was given no directory, yet it must learn the same
  // branch.
  EXPECT_EQ(h.call(R"({"id":2,"method":"surface.new"})"), R"({"id":2,"result":{"surface":"surface:2"}})");
  EXPECT_EQ(h.call(R"({"id":3,"method":"surface.move_to_new_workspace","params":{"title":"t2"}})"),
            R"({"id":3,"result":{"pane":"pane:2","surface":"surface:2","workspace":"workspace:2"}})");
  EXPECT_EQ(h.with_tree([](auto& s) { return s.workspace("workspace:2")->git_branch; }), "topic");
}

}  // namespace

namespace {

// Layouts are nested trees with a fixed greatest depth. A split past it must be refused whole,
// with no terminal made and nothing changed in the tree.
TEST(RpcDispatch, SplitsStopAtTheDepthLimit) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  ASSERT_EQ(h.call(R"({"id":1,"method":"workspace.new"})"),
            R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})");
  // Nest pane:1 as deep as layouts go (the other leaves need no records here).
  h.with_tree([](tarn_core::tree::SessionState& st) {
    // Each round splits pane:1 again and so pushes it one level deeper, until it sits exactly at
    // the limit. Going through 1000 requests' worth of terminals is avoided by working on the
    // layout alone.
    for (std::size_t i = 0; i < tarn_proto::kMaxSplitDepth; ++i)
      st.split_pane("workspace:1", "pane:1", tarn_core::tree::SplitSide::Up, "pane:x" + std::to_string(i));
    return 0;
  });
  auto before = h.with_tree([](auto& st) { return st.to_tree(); });
  // The depth counts for the pane being split, so pane:1, the deepest leaf, is the one to name.
  EXPECT_EQ(h.call(R"({"id":2,"method":"pane.split","params":{"pane":"pane:1"}})"),
            R"({"id":2,"error":{"code":"invalid_params","message":"the pane is split too deeply"}})");
  // surface:1 is the only tab of its pane, so there is nothing to split it from. The request
  // answers with the place it already has, and the depth limit does not come into play.
  EXPECT_EQ(h.call(R"({"id":3,"method":"surface.split","params":{"surface":"surface:1"}})"),
            R"({"id":3,"result":{"pane":"pane:1","surface":"surface:1"}})");
  // Covers both requests at once: the refused split and the one that had nothing to do must leave
  // the tree equal to the snapshot.
  EXPECT_EQ(h.with_tree([](auto& st) { return st.to_tree(); }), before);
}

}  // namespace

// `tarn import-kelp` from end to end: a real daemon (two for remote hosts),
// the stand-in kelp found through KELP_BUNDLED_CLI_PATH, a stand-in ssh on
// PATH that runs the remote command here against the second daemon, and
// stand-in Claude processes that kelp ends when it closes a workspace.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_util.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/stand_in_import.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tarn::e2e::Server;

// ---- the export, in kelp's shape

Json terminal(const std::string& id, Json extra = Json::object()) {
  // Keys in `extra` win over those set here, because update() overwrites equal keys. A caller can
  // therefore add "directory" or replace "type" without another helper.
  Json p = {{"id", id}, {"type", "terminal"}};
  p.update(extra);
  return p;
}

// The launch arguments hold both what a resume should keep and what it should drop. The tests
// expect the line typed later to be `claude --resume <session> --model opus --permission-mode
// plan`: the id comes from sessionId and the mode from permissionMode, while the old --resume, -c
// and --settings are gone.
Json with_claude(const std::string& panel, const std::string& session) {
  return terminal(panel, {{"directory", "/tmp"},
                          {"terminal",
                           {{"agent",
                             {{"kind", "claude"},
                              {"sessionId", session},
                              {"permissionMode", "plan"},
                              {"launchCommand",
                               {{"arguments", {"claude", "--model", "opus", "--resume", "old", "-c", "--settings=x.json"}}}}}}}}});
}

// A leaf of the layout tree. The ids must name entries of the same workspace's "panels", and their
// order is the order of the tabs.
Json pane(std::vector<std::string> ids) { return {{"type", "pane"}, {"pane", {{"panelIds", ids}}}}; }

// The layout refers to the panels by id and nothing here checks that they match, so the caller
// keeps the two in step. `extra` carries optional members such as "focusedPanelId" or the result
// of remote().
Json workspace(const std::string& id, const std::string& title, Json layout, Json panels, Json extra = Json::object()) {
  Json w = {{"workspaceId", id}, {"customTitle", title}, {"layout", layout}, {"panels", panels}};
  w.update(extra);
  return w;
}

// The panel id is derived from the workspace id, "W2" giving "W2-p", so several of these can stand
// in one export without sharing a panel id.
Json one_tab(const std::string& id, const std::string& title, Json extra = Json::object()) {
  return workspace(id, title, pane({id + "-p"}), Json::array({terminal(id + "-p")}), extra);
}

// Meant as the `extra` of a workspace. One without this member belongs to this machine, which the
// reports call "this mac".
Json remote(const std::string& host) { return {{"remote", {{"destination", host}}}}; }

// Json::array is spelled out because nlohmann turns a plain brace list into an object when each of
// its elements is a pair led by a string.
Json kelp_export(Json workspaces, Json groups = Json::array()) {
  return {{"windows", Json::array({{{"tabManager", {{"workspaces", workspaces}, {"workspaceGroups", groups}}}}})}};
}

// A session id no other test process uses: pgrep sees every process here.
std::string session_id(const std::string& tag) { return "e2e" + std::to_string(::getpid()) + "-" + tag; }

// The stand-ins' directories and the environment that points the import at them.
class Stand {
 public:
  // The directories have to exist before the link is made in bin(). create_symlink throws when the
  // link is already there, so one Server takes one Stand. The link is named "ssh" because import()
  // puts bin() first on PATH.
  explicit Stand(const Server& local) : local_(local) {
    fs::create_directories(kelp_dir());
    fs::create_directories(ssh_dir() / "hosts");
    fs::create_directories(bin());
    fs::create_symlink(tarn_test::stand_in_ssh(), bin() / "ssh");
  }
  fs::path kelp_dir() const { return local_.dir() / "kelp"; }
  fs::path ssh_dir() const { return local_.dir() / "ssh"; }
  fs::path bin() const { return local_.dir() / "bin"; }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next import starts. An empty text still creates the file, which is enough for switches such as
  // "export-fails".
  void put(const std::string& name, const std::string& text) const { std::ofstream(kelp_dir() / name) << text; }
  // Replaces the export of an earlier call, since put() truncates the file.
  void set_export(const Json& doc) const { put("export.json", doc.dump()); }

  // HOST runs its commands with this HOME and the state of `daemon`.
  void host(const std::string& name, const fs::path& home, const Server& daemon) const {
    // The `~` in a remote command expands to this HOME, so the home decides whether
    // ~/.local/bin/tarn is found, and the state directory decides which daemon it talks to. The
    // two can be set apart: a home without the program gives a host that answers but has no tarn.
    std::ofstream(ssh_dir() / "hosts" / name) << "HOME=" << home.string() << "\n"
                                             << "TARN_STATE_DIR=" << daemon.state_dir().string() << "\n"
                                             << "TMUX_TMPDIR=" << (daemon.dir() / "tmux").string() << "\n";
  }
  // Puts the program under test at the path the import probes with `test -x`. Call it once for
  // each home, as create_symlink throws on an existing link.
  static void install_tarn(const fs::path& home) {
    fs::create_directories(home / ".local" / "bin");
    fs::create_symlink(TARN_EXE, home / ".local" / "bin" / "tarn");
  }

  tarn::e2e::Outcome import(std::vector<std::string> args, std::vector<std::string> env = {},
                 std::vector<std::string> globals = {}) const {
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "KELP_BUNDLED_CLI_PATH=" + tarn_test::stand_in_kelp().string(),
                                     "TARN_STAND_IN_KELP_DIR=" + kelp_dir().string(),
                                     "TARN_STAND_IN_SSH_DIR=" + ssh_dir().string(),
                                     "PATH=" + bin().string() + ":" + std::getenv("PATH")};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(TARN_EXE);
    // Global options such as --json go before the subcommand, its own arguments after it.
    argv.insert(argv.end(), globals.begin(), globals.end());
    argv.push_back("import-kelp");
    argv.insert(argv.end(), args.begin(), args.end());
    return local_.run_in_env(argv);
  }

  // Element 0 of a kelp call is its KELP_QUIET setting, so the subcommand is at index 1 and the
  // value of its first option at index 3. An ssh call has no such element and starts with its
  // first argument.
  std::vector<std::vector<std::string>> kelp_calls() const { return tarn_test::recorded_calls(kelp_dir()); }
  std::vector<std::vector<std::string>> ssh_calls() const { return tarn_test::recorded_calls(ssh_dir()); }

 private:
  // A reference, so the Server must outlive the Stand. The tests declare the Server first for that
  // reason.
  const Server& local_;
};

Json rpc(const Server& s, const std::string& method, const Json& params = Json::object()) {
  // Goes through the tarn command instead of the socket, so the arguments travel as one JSON text.
  tarn::e2e::Outcome r = s.tarn({"--json", "rpc", method, params.dump()});
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns Json.
  EXPECT_EQ(r.status, 0) << method << ": " << r.err;
  // With exceptions off, output that is not JSON gives a discarded value. Callers can test it with
  // is_object() instead of catching a parse error.
  return Json::parse(r.out, nullptr, false);
}

bool screen_shows(const Server& s, const std::string& surface, const std::string& text) {
  // Typed text reaches the screen some time after the request to type it returns, hence the
  // polling. A failing rpc inside the loop still fails the test, even if a later round finds the
  // text.
  return tarn_test::eventually(
      [&] {
        Json r = rpc(s, "term.read_screen", {{"surface", surface}});
        // is_object() has to be asked first: value() throws on a Json that is not an object.
        return r.is_object() && r.value("text", "").find(text) != std::string::npos;
      },
      std::chrono::seconds(15));
}

// The exact argument list expected of ssh, seven words with the host at index 5 and the command at
// 6. BatchMode makes ssh fail where it would otherwise ask for a password, and "--" ends the
// options so that the host cannot be read as one.
std::vector<std::string> ssh_call(const std::string& host, const std::string& command) {
  return {"-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "--", host, command};
}

// Runs one export through a printed plan, a JSON plan and a real import of the workspace that has
// nothing to build, then makes the export itself fail.
TEST(ImportKelpE2e, DryRunPlansAndJsonReports) {
  Server local;
  ASSERT_TRUE(local.ready());
  Stand stand(local);
  // "notes" has no tab tarn can make: it is left out, not built empty.
  Json layout = {{"type", "split"}, {"split", {{"first", pane({"a"})}, {"second", pane({"b"})}}}};
  Json unusable = Json::array({{{"id", "n"}, {"type", "markdown"}}});
  stand.set_export(kelp_export(
      Json::array({workspace("W1", "api", layout, Json::array({with_claude("a", session_id("dry")), terminal("b")})),
                   workspace("W2", "notes", pane({"n"}), unusable)})));

  // The split contributes one tab from each side, and the agent on "a" makes the "1 Claude".
  // "notes" gets no line at all, and "planned" is not counted in the summary, so the totals stay
  // at zero.
  tarn::e2e::Outcome dry = stand.import({"--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "planned  api   2 tab(s), 1 Claude\n\n0 moved, 0 copied, 0 skipped (dry run: nothing changed)\n");

  // --workspace can be repeated, and a title that matches nothing is no error: the status is 0 and
  // the report holds just "api". In JSON mode no summary line follows.
  tarn::e2e::Outcome json = stand.import({"--dry-run", "--workspace", "api", "--workspace", "nothing"}, {}, {"--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"workspaces\": [\n    {\n      \"agents\": 1,\n      \"agents_resumed\": 0,\n"
            "      \"host\": \"this mac\",\n      \"status\": \"planned\",\n      \"tabs\": 2,\n"
            "      \"title\": \"api\"\n    }\n  ]\n}\n");

  // Without --dry-run this is a real import, so the summary lacks the dry-run note. Having nothing
  // to build still counts as success.
  tarn::e2e::Outcome none = stand.import({"--workspace", "notes"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "\n0 moved, 0 copied, 0 skipped\n");
  // Asked after both dry runs and the empty import, so it shows that none of the three built
  // anything.
  EXPECT_EQ(rpc(local, "workspace.list"), Json::parse(R"({"workspaces": []})"));
  // Without --move kelp is only asked for its export.
  for (const auto& call : stand.kelp_calls()) EXPECT_EQ(call.at(1), "restore-session");

  // A failed export fails the whole command.
  stand.put("export-fails", "");
  tarn::e2e::Outcome failed = stand.import({});
  EXPECT_EQ(failed.status, 1);
  // The export goes to a directory whose name differs from run to run, so the message is checked
  // at both ends and not in the middle.
  EXPECT_TRUE(failed.err.starts_with("tarn: kelp restore-session --export ")) << failed.err;
  EXPECT_TRUE(failed.err.ends_with("/session.json --force: no session to export\n")) << failed.err;
  EXPECT_EQ(failed.out, "");
}

// Follows each part of an export, the split, the browser tab, the focus, the group and the agent,
// into the daemon's tree.
TEST(ImportKelpE2e, CopyRebuildsWorkspacesAndSelectsTheFirst) {
  Server local({"--app-browser"});
  ASSERT_TRUE(local.ready());
  Stand stand(local);
  // Takes workspace:1 and index 0 of the tree, so the imported ones start at workspace:2 and index
  // 1. It also makes the check of the selection mean something, since a workspace was there
  // before.
  rpc(local, "workspace.new", {{"name", "already here"}});
  const std::string id = session_id("copy");
  Json first_pane = {{"type", "pane"}, {"pane", {{"panelIds", {"a", "web"}}, {"selectedPanelId", "web"}}}};
  Json split = {{"orientation", "vertical"}, {"dividerPosition", 0.25}, {"first", first_pane}, {"second", pane({"b"})}};
  Json layout = {{"type", "split"}, {"split", split}};
  Json web = {{"id", "web"}, {"type", "browser"}, {"browser", {{"urlString", "http://127.0.0.1:9/"}}}};
  Json api_ws = workspace("W1", "api", layout, Json::array({with_claude("a", id), web, terminal("b")}),
                       {{"focusedPanelId", "b"}});
  // The group is tied to "api" by the workspace id it names as its anchor, and arrives as a
  // folder.
  Json groups = Json::array({{{"anchorWorkspaceId", "W1"}, {"name", "Work"}}});
  stand.set_export(kelp_export(Json::array({api_ws, one_tab("W2", "docs")}), groups));

  tarn::e2e::Outcome r = stand.import({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "copied   api  workspace:2 3 tab(s), 1 Claude\n"
            "copied   docs  workspace:3 1 tab(s)\n"
            "\n0 moved, 2 copied, 0 skipped\n");

  Json tree = rpc(local, "system.tree");
  // The first imported workspace is selected, neither the one that was there before nor the last
  // one built.
  EXPECT_EQ(tree["selected_workspace"], "workspace:2");
  ASSERT_EQ(tree["folders"].size(), 1u);
  EXPECT_EQ(tree["folders"][0]["name"], "Work");
  const Json& api = tree["workspaces"][1];
  EXPECT_EQ(api["title"], "api");
  EXPECT_EQ(api["folder"], tree["folders"][0]["id"]);
  EXPECT_EQ(api["layout"]["type"], "split");
  EXPECT_EQ(api["layout"]["direction"], "vertical");
  EXPECT_FLOAT_EQ(api["layout"]["ratio"].get<float>(), 0.25f);
  // The focus is exported as a panel, "b", but kept as a pane. "b" sits on the second side of the
  // split, so that side's pane must have it.
  EXPECT_EQ(api["focused_pane"], api["layout"]["second"]["pane"]);
  const Json& first = api["panes"][0];
  // ASSERT guards the [1] below: indexing a const Json array past its end is undefined.
  ASSERT_EQ(first["surfaces"].size(), 2u);
  EXPECT_EQ(first["active_surface"], first["surfaces"][1]["id"]);  // the browser tab was the visible one
  EXPECT_EQ(first["surfaces"][1]["kind"], "browser");
  EXPECT_EQ(first["surfaces"][1]["url"], "http://127.0.0.1:9/");

  // The session is recorded on its terminal, but a copy resumes nothing.
  const std::string agent_pane = first["surfaces"][0]["tmux_pane"];
  // The session is kept as a user option of the tmux window that holds the pane, -v printing its
  // value alone. The prefix "claude:" names the kind of agent.
  tarn::e2e::Outcome option = local.run_in_env({"/usr/bin/env", "tmux", "-L", local.tmux_socket(), "show-options", "-w", "-v", "-t",
                                     agent_pane, "@tarn_agent_session"});
  EXPECT_EQ(option.out, "claude:" + id + "\n");
  Json screen = rpc(local, "term.read_screen", {{"surface", first["surfaces"][0]["id"]}});
  EXPECT_EQ(screen.value("text", "").find("claude --resume"), std::string::npos);
}

// Imports the same export three times: fresh, after one workspace was closed in tarn, and with
// --move.
TEST(ImportKelpE2e, AWorkspaceImportedBeforeIsNotMadeAgain) {
  Server local({"--app-browser"});
  ASSERT_TRUE(local.ready());
  Stand stand(local);
  // A tab that runs a script is left out: neither counted nor made.
  Json web = {{"id", "web"}, {"type", "browser"}, {"browser", {{"urlString", "javascript:alert(1)"}}}};
  // The script tab stands between two terminals, so the count of 2 also shows that leaving it out
  // does not stop the tabs after it.
  stand.set_export(kelp_export(Json::array(
      {workspace("W1", "api", pane({"a", "web", "b"}), Json::array({terminal("a"), web, terminal("b")})),
       one_tab("W2", "docs")})));

  tarn::e2e::Outcome first = stand.import({}, {}, {"--json"});
  EXPECT_EQ(first.status, 0) << first.err;
  const Json report = Json::parse(first.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << first.out;
  const Json& api = report["workspaces"][0];
  EXPECT_EQ(api["status"], "copied");
  EXPECT_EQ(api["tabs"], 2);
  // The raw strings need the delimiter j because the text contains `)"`, which would end a plain
  // one early.
  EXPECT_EQ(api["left_out"], Json::parse(R"j([{"message": "left out a tab that runs a script instead of opening a )j"
                                         R"j(page (javascript:alert(1))", "url": "javascript:alert(1)"}])j"));
  // Lists with nothing in them are absent from the report, not empty.
  EXPECT_FALSE(api.contains("not_loaded"));
  EXPECT_FALSE(report["workspaces"][1].contains("left_out"));

  // Again: both are there, so neither is made beside itself. "docs" was
  // closed in tarn meanwhile: it is made again.
  ASSERT_EQ(local.tarn({"close-workspace", "--workspace", "docs"}).status, 0);
  tarn::e2e::Outcome again = stand.import({});
  EXPECT_EQ(again.status, 0) << again.err;
  // "api" keeps workspace:1. The first "docs" was workspace:2, and its number is not used again,
  // so the new one is workspace:3. A workspace found from an earlier import still counts as
  // copied.
  EXPECT_EQ(again.out,
            "copied   api  workspace:1 2 tab(s)\n"
            "         already in tarn, from an earlier import: not made again\n"
            "copied   docs  workspace:3 1 tab(s)\n"
            "\n0 moved, 2 copied, 0 skipped\n");

  // Moved, kelp keeps it: its terminals here may be in use by now.
  tarn::e2e::Outcome moved = stand.import({"--move"});
  // Keeping a workspace in kelp is a reported outcome, not a failure, so the status stays 0.
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out,
            "copied   api  workspace:1 2 tab(s)\n"
            "         already in tarn, from an earlier import: not made again; kelp keeps it (to move it, close "
            "workspace:1 in tarn and run this again)\n"
            "copied   docs  workspace:3 1 tab(s)\n"
            "         already in tarn, from an earlier import: not made again; kelp keeps it (to move it, close "
            "workspace:3 in tarn and run this again)\n"
            "\n0 moved, 2 copied, 0 skipped\n");
  // The calls are those of the whole test, so this also covers the --move run.
  for (const auto& call : stand.kelp_calls()) EXPECT_NE(call.at(1), "close-workspace");
  const Json tree = rpc(local, "system.tree");
  // Two workspaces after three imports: nothing was doubled.
  ASSERT_EQ(tree["workspaces"].size(), 2u);
  EXPECT_EQ(tree["workspaces"][0]["title"], "api");
  EXPECT_EQ(tree["workspaces"][1]["title"], "docs");
}

// Each workspace takes a different way through --move: W1 holds the running command, W2 has a busy
// agent, W3 is built but kelp refuses to close it, and W4 is handed over completely.
TEST(ImportKelpE2e, MoveHandsTheSessionOverAndGuardsTheRest) {
  Server local;
  ASSERT_TRUE(local.ready());
  Stand stand(local);
  const std::string id = session_id("move");
  stand.set_export(kelp_export(Json::array({
      one_tab("W1", "here"),
      workspace("W2", "busy", pane({"c"}), Json::array({with_claude("c", session_id("busy"))})),
      one_tab("W3", "pinned"),
      workspace("W4", "api", pane({"a"}), Json::array({with_claude("a", id)})),
  })));
  stand.put("sidebar-W2", "claude_code=Running\n");
  stand.put("refuse-close-W3", "");
  // A real process carrying the id is needed, because the import looks at command lines to see
  // whether the old session is gone.
  const pid_t claude = tarn_test::start_claude({"--resume", id});
  ASSERT_GT(claude, 0);
  stand.put("claude-W4.pids", std::to_string(claude) + "\n");

  // This variable tells the import which workspace it is running in. Closing that one would end
  // the import itself.
  tarn::e2e::Outcome r = stand.import({"--move"}, {"KELP_WORKSPACE_ID=W1"});
  // Called before the checks so that the process does not outlive a failed one. It returns true
  // when the process had already ended, which here means that closing W4 did it.
  const bool ended = tarn_test::end_claude(claude);
  EXPECT_EQ(r.status, 0) << r.err;
  // Skipped workspaces use up no number, so "pinned" is workspace:1 and "api" workspace:2.
  // "pinned" exists on both sides afterwards and is therefore counted as copied, not moved.
  EXPECT_EQ(r.out,
            "skipped  here  \n"
            "         this command is running in it; run the import from another workspace to move it\n"
            "skipped  busy  \n"
            "         its Claude is working; run again when it is idle, or pass --force\n"
            "copied   pinned  workspace:1 1 tab(s)\n"
            "         built in tarn, but kelp did not close it: kelp close-workspace --workspace W3 --force: "
            "workspace is pinned\n"
            "moved    api  workspace:2 1 tab(s), 1/1 Claude resumed\n"
            "\n1 moved, 1 copied, 2 skipped\n");
  EXPECT_TRUE(ended) << "kelp's close did not end the old session";

  // kelp closes a workspace only once it is rebuilt, and the probe comes first.
  std::vector<std::vector<std::string>> calls = stand.kelp_calls();
  std::vector<std::string> words;
  // Index 3 is the workspace id for sidebar-state and close-workspace, giving "close-workspace
  // W4". For restore-session it is a path that changes with each run, so it is left out.
  for (const auto& c : calls) words.push_back(c.at(1) == "restore-session" ? c.at(1) : c.at(1) + " " + c.at(3));
  // W1 is skipped without asking kelp anything, W2 is probed but not closed, and W3 has no Claude
  // and needs no probe.
  EXPECT_EQ(words, (std::vector<std::string>{"restore-session", "sidebar-state W2", "close-workspace W3",
                                             "sidebar-state W4", "close-workspace W4"}));

  Json tree = rpc(local, "system.tree");
  // "pinned", the first one built, although it was not moved.
  EXPECT_EQ(tree["selected_workspace"], "workspace:1");
  EXPECT_TRUE(screen_shows(local, tree["workspaces"][1]["panes"][0]["surfaces"][0]["id"],
                           "claude --resume " + id + " --model opus --permission-mode plan"));
}

// Covers a host with tarn, a host without it that two workspaces share, a host name that starts
// like an option, and a local workspace after them all, which shows that the skips do not stop the
// run.
TEST(ImportKelpE2e, RemoteWorkspacesAreBuiltOnTheirOwnHost) {
  Server local;
  Server far;
  ASSERT_TRUE(local.ready());
  ASSERT_TRUE(far.ready());
  Stand stand(local);
  stand.host("box", far.home(), far);
  Stand::install_tarn(far.home());
  fs::create_directories(local.dir() / "bare-home");
  // "bare" is given the same daemon as "box", so the missing program in its home is the one reason
  // left for skipping it.
  stand.host("bare", local.dir() / "bare-home", far);
  const std::string id = session_id("far");
  // The file appears if ssh ever takes the host name as an option and runs its command.
  const std::string marker = (local.dir() / "pwned").string();
  const std::string hostile = "-oProxyCommand=touch " + marker;
  // The apostrophe in the first title has to survive the quoting of the remote command.
  stand.set_export(kelp_export(Json::array({
      workspace("W1", "it's remote", pane({"a"}), Json::array({with_claude("a", id)}), remote("box")),
      one_tab("W2", "far", remote("bare")),
      one_tab("W3", "far too", remote("bare")),
      one_tab("W4", "evil", remote(hostile)),
      one_tab("W5", "here"),
  })));
  const pid_t claude = tarn_test::start_claude({"--resume", id});
  ASSERT_GT(claude, 0);
  stand.put("claude-W1.pids", std::to_string(claude) + "\n");

  tarn::e2e::Outcome r = stand.import({"--move"});
  tarn_test::end_claude(claude);
  EXPECT_EQ(r.status, 0) << r.err;
  // workspace:1 appears twice because each daemon numbers its own workspaces.
  EXPECT_EQ(r.out,
            "moved    it's remote on box  workspace:1 1 tab(s), 1/1 Claude resumed\n"
            "skipped  far on bare  \n"
            "         tarn is not installed on bare (deploy/install-remote.sh bare)\n"
            "skipped  far too on bare  \n"
            "         tarn is not installed on bare (deploy/install-remote.sh bare)\n"
            "skipped  evil on " + hostile + "  \n"
            "         not reaching this host over ssh: the host \"" + hostile + "\" begins with \"-\"\n"
            "moved    here  workspace:1 1 tab(s)\n"
            "\n2 moved, 0 copied, 3 skipped\n");
  EXPECT_FALSE(fs::exists(marker));

  // Every call passes the host after "--"; the hostile one never reaches
  // ssh, and "bare" is asked once for both of its workspaces.
  std::vector<std::vector<std::string>> calls = stand.ssh_calls();
  // The smallest run is five calls: the probe of "box", the import, one pgrep, the typed command
  // and the probe of "bare".
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[0], ssh_call("box", "test -x ~/.local/bin/tarn"));
  ASSERT_EQ(calls[1].size(), 7u);
  EXPECT_TRUE(calls[1][6].starts_with("~/.local/bin/tarn --json rpc workspace.import '{\"kelp_workspace\":\"W1\","
                                      "\"workspace\":{"))
      << calls[1][6];
  // Inside single quotes the apostrophe travels as `'\''`: close the quote, an escaped quote, open
  // it again.
  EXPECT_NE(calls[1][6].find(R"("title":"it'\''s remote")"), std::string::npos) << calls[1][6];
  std::size_t i = 2;
  // The check for the old session cannot match the remote shell running it.
  const std::string pgrep = "pgrep -f -- '[" + id.substr(0, 1) + "]" + id.substr(1) + "'";
  while (i < calls.size() && calls[i] == ssh_call("box", pgrep)) ++i;
  // The number of pgrep calls depends on how soon the old session goes, so the loop skips them and
  // this asks for at least one. It also puts the wait before the resume.
  EXPECT_GT(i, 2u);
  ASSERT_LT(i + 1, calls.size());
  // The `\\n` is a JSON escape on the wire. The daemon decodes it to a newline, which enters the
  // command in the shell.
  EXPECT_EQ(calls[i], ssh_call("box", "~/.local/bin/tarn --json rpc term.send '{\"surface\":\"surface:1\",\"text\":"
                                      "\"claude --resume " + id + " --model opus --permission-mode plan\\n\"}'"));
  EXPECT_EQ(calls[i + 1], ssh_call("bare", "test -x ~/.local/bin/tarn"));
  // Nothing follows the single probe of "bare", so the second workspace there reused its answer.
  EXPECT_EQ(calls.size(), i + 2);

  // Built over there, resumed over there; here only the local one, selected.
  Json there = rpc(far, "system.tree");
  ASSERT_EQ(there["workspaces"].size(), 1u);
  EXPECT_EQ(there["workspaces"][0]["title"], "it's remote");
  EXPECT_TRUE(screen_shows(far, "surface:1", "claude --resume " + id));
  Json here = rpc(local, "system.tree");
  // The local daemon holds just its own workspace. It is selected although one was built on "box"
  // before it.
  ASSERT_EQ(here["workspaces"].size(), 1u);
  EXPECT_EQ(here["workspaces"][0]["title"], "here");
  EXPECT_EQ(here["selected_workspace"], "workspace:1");
}

}  // namespace

/*
 * Checks the JSON text a SessionState is saved as and the state read back from it. Most tests
 * build a state through the model's calls, pass it through write_state_file and read_state_file,
 * and compare the two sides through Saved, which leaves out runtime data such as terminal bindings
 * and the branch cache. Others feed handwritten text to the reader to pin its defaults, repairs
 * and exact errors. StateFileNotes carries what the reader raised or dropped without failing the
 * file.
 */
#include "tarn_core/tree/state_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "tarn_core/tree/layout.hpp"
#include "tree/test_util.hpp"

namespace tarn_core::tree {
namespace {

using testing::Saved;
using testing::workspace;

// Folds success and failure into one string, so a table can list "ok" beside full error texts with
// their line and column.
std::string read_result(std::string_view text) {
  auto r = read_state_file(text);
  return r ? "ok" : r.error().full();
}

// A failed read is recorded as a test failure and gives a default state, so the caller can go on
// without touching an empty result. The streamed error is evaluated only when the check fails, as
// a successful result has none.
SessionState read_ok(std::string_view text) {
  auto r = read_state_file(text);
  EXPECT_TRUE(r) << r.error().full();
  return r ? std::move(*r) : SessionState();
}

// One of everything: nested folders, splits in both directions, both surface
// kinds, the status fields, notifications, log entries and resume records.
SessionState rich_state() {
  SessionState st("build-box");
  auto top = st.add_folder("clients", std::nullopt);
  st.add_folder("acme", top.id);
  st.folders.back().collapsed = true;

  auto api = workspace("workspace:1", {"pane:1[surface:1*,surface:2]", "pane:2[surface:3*]", "pane:3[surface:4*]"},
                       "H0.3(pane:1,V0.75(pane:2,pane:3))", "pane:2");
  // Accented letters, quotes and a line break make the text pass through JSON escaping and UTF-8
  // handling.
  api.title = "api \u00e9t\u00e9 \"quoted\"\n";
  api.folder = "folder:2";
  api.cwd = "/src/api";
  api.git_branch = "main";
  api.agent = tarn_proto::AgentState::NeedsInput;
  api.summary = "fixing tests";
  api.status_pills = {{.key = "ci", .value = "red", .icon = "x", .color = "#f00"}, {.key = "build", .value = "ok"}};
  // 0.25 is exact in binary, so comparing it after the trip through text does not hang on
  // rounding.
  api.progress = tarn_proto::Progress{.value = 0.25f, .label = "step 1"};
  // 65535 is the largest port number, the upper end of a 16-bit value.
  api.ports = {3000, 65535};
  api.pr = tarn_proto::PullRequest{.number = 42, .state = "draft", .url = "https://example.com/pr/42"};
  api.panes[0].surfaces[1] = testing::browser("surface:2", "http://localhost:3000/");
  std::get<tarn_proto::surface_kind::Browser>(api.panes[0].surfaces[1].kind).in_app = true;
  std::get<tarn_proto::surface_kind::Terminal>(api.panes[1].surfaces[0].kind).tmux_pane = "%7";
  st.add_workspace(api);
  st.add_workspace(workspace("workspace:2", {"pane:4[surface:5*]"}, "pane:4"));
  st.selected_workspace = "workspace:2";

  st.add_notification({.title = "done", .subtitle = "tests", .body = "all green", .workspace = "workspace:1",
                       .surface = "surface:3", .created_at = 1700000000000});
  st.add_notification({.title = "read one", .created_at = 1700000000001, .read = true});
  st.push_log({.level = tarn_proto::LogLevel::Error, .source = "hook", .message = "failed", .created_at = 9});
  st.push_log({.message = "started"});
  st.resume_mut("surface:1") = {.cwd = "/src/api", .agent = AgentSession{.agent = "claude", .id = "abc-123"}};
  st.resume_mut("surface:3").cwd = "/src/api/web";
  // The call alone creates the record, so surface:5 has an empty one, unlike surfaces 2 and 4,
  // which have none.
  st.resume_mut("surface:5");
  return st;
}

TEST(TreeStateFile, ExactTextOfASmallState) {
  SessionState st("box");
  st.add_folder("work", std::nullopt);
  auto ws = workspace("workspace:1", {"pane:1[surface:1*]"}, "pane:1");
  ws.title = "api";
  ws.folder = "folder:1";
  std::get<tarn_proto::surface_kind::Terminal>(ws.panes[0].surfaces[0].kind).tmux_pane = "%3";
  st.add_workspace(ws);
  st.selected_workspace = "workspace:1";
  // The id joins the creation time and the counter before it is raised, giving "n1700000000000-0"
  // and leaving the counter at 1. Naming workspace:1 also brings its unread count to 1.
  st.add_notification({.title = "done", .workspace = "workspace:1", .created_at = 1700000000000});
  st.push_log({.level = tarn_proto::LogLevel::Warning, .source = "hook", .message = "slow", .created_at = 5});
  st.resume_mut("surface:1").agent = AgentSession{.agent = "claude", .id = "abc-123"};
  // The window binding and the branch cache are set so that the exact text below shows they are
  // not written. The "%3" in that text belongs to the surface's own tmux_pane.
  st.set_term("surface:1", "@1", "%3");
  st.branch_cache["/tmp"] = {.branch = "main", .read_at = std::chrono::steady_clock::now()};

  // The comparison fixes member order and the absence of white space too, so adding, moving or
  // renaming a member in the writer breaks it.
  EXPECT_EQ(write_state_file(st),
            R"({"host":"box",)"
            R"("folders":[{"id":"folder:1","name":"work","parent":null,"collapsed":false}],)"
            R"("workspaces":[{"id":"workspace:1","title":"api","folder":"folder:1","cwd":"/tmp","git_branch":null,)"
            R"("agent":"none","summary":null,"unread_notifications":1,"status_pills":[],"progress":null,)"
            R"("layout":{"type":"pane","pane":"pane:1"},)"
            R"("panes":[{"id":"pane:1","surfaces":[{"id":"surface:1","title":"sh","kind":"terminal",)"
            R"("tmux_pane":"%3","cols":80,"rows":24}],"active_surface":"surface:1"}],)"
            R"("focused_pane":"pane:1","ports":[],"pr":null}],)"
            R"("selected_workspace":"workspace:1",)"
            R"("counters":{"folder":1,"workspace":1,"pane":1,"surface":1,"notification":1},)"
            R"("notifications":[{"id":"n1700000000000-0","title":"done","subtitle":null,"body":null,)"
            R"("workspace":"workspace:1","surface":null,"created_at":1700000000000,"read":false}],)"
            R"("logs":[{"level":"warning","source":"hook","message":"slow","created_at":5}],)"
            R"("resume":{"surface:1":{"agent":{"agent":"claude","id":"abc-123"}}}})");

  // Empty lists, a missing selection and zero counters are written out rather than omitted.
  // "imported" is different: with no note taken, it does not appear.
  EXPECT_EQ(write_state_file(SessionState("h")),
            R"({"host":"h","folders":[],"workspaces":[],"selected_workspace":null,)"
            R"("counters":{"folder":0,"workspace":0,"pane":0,"surface":0,"notification":0},)"
            R"("notifications":[],"logs":[],"resume":{}})");
}

TEST(TreeStateFile, WhatAnImportIsStillBuildingIsLeftOut) {
  // workspace:2 is being built in the folder made for it (folder:2);
  // folder:3, made for another import still building, holds a workspace
  // someone else moved there; workspace:1 and folder:1 were there before.
  auto tree = [] {
    SessionState st("box");
    st.add_folder("mine", std::nullopt);
    st.add_folder("made", std::nullopt);
    st.add_folder("made too", std::nullopt);
    st.add_workspace(workspace("workspace:1", {"pane:1[surface:1*]"}, "pane:1"));
    auto half = workspace("workspace:2", {"pane:2[surface:2*,surface:3]"}, "pane:2");
    half.folder = "folder:2";
    st.add_workspace(half);
    auto moved = workspace("workspace:3", {"pane:3[surface:4*]"}, "pane:3");
    moved.folder = "folder:3";
    st.add_workspace(moved);
    // surface:3 belongs to the half-built workspace:2. Its resume record is still expected in the
    // file, although the workspace itself is held back.
    st.resume_mut("surface:3").cwd = "/src";
    return st;
  };
  struct Case {
    std::string name;
    std::optional<std::string> selected;
    std::vector<std::string> workspaces, folders;
    std::optional<std::string> saved_selection;
  };
  const std::vector<Case> cases = {
      {"another workspace selected", "workspace:1", {"workspace:1", "workspace:3"}, {"folder:1", "folder:3"},
       "workspace:1"},
      {"the half-made one selected: none is", "workspace:2", {"workspace:1", "workspace:3"}, {"folder:1", "folder:3"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState st = tree();
    st.selected_workspace = c.selected;
    // Both the workspace and its folder are held back. folder:2 holds nothing else, so no saved
    // workspace is left pointing at a folder that is not in the file.
    st.imports[1] = {.workspace = "workspace:2", .folder = "folder:2", .made = {"surface:2", "surface:3"}};
    // This import has a folder but no workspace yet. folder:3 is written all the same because
    // workspace:3, which is not part of the import, sits in it and would otherwise name a folder
    // the file lacks.
    st.imports[2] = {.workspace = std::nullopt, .folder = "folder:3"};
    const SessionState saved = read_ok(write_state_file(st));
    std::vector<std::string> workspaces, folders;
    for (const auto& w : saved.workspaces) workspaces.push_back(w.id);
    for (const auto& f : saved.folders) folders.push_back(f.id);
    EXPECT_EQ(workspaces, c.workspaces);
    EXPECT_EQ(folders, c.folders);
    // A selection that names a held-back workspace is saved as none, so the file does not select
    // something it does not contain.
    EXPECT_EQ(saved.selected_workspace, c.saved_selection);
    // The ids it took stay taken; the rest is as it was.
    EXPECT_EQ(saved.counters, st.counters);
    EXPECT_EQ(saved.resume, st.resume);
    // Done building, it is written like any other.
    st.imports.clear();
    EXPECT_EQ(Saved(read_ok(write_state_file(st))), Saved(st));
  }
}

TEST(TreeStateFile, ResumeRecordsLeaveAbsentMembersOut) {
  const AgentSession codex{.agent = "codex", .id = "x-1"};
  const struct {
    TermResume record;
    const char* text;
  } cases[] = {
      {{}, R"({})"},
      {{.cwd = "/a"}, R"({"cwd":"/a"})"},
      {{.agent = codex}, R"({"agent":{"agent":"codex","id":"x-1"}})"},
      {{.cwd = "/a", .agent = codex}, R"({"cwd":"/a","agent":{"agent":"codex","id":"x-1"}})"},
  };
  for (const auto& c : cases) {
    SessionState st("h");
    st.resume_mut("surface:1") = c.record;
    const std::string text = write_state_file(st);
    // The two closing braces end "resume" and the whole object, so the search also shows that
    // nothing follows the record. An absent member is left out here, not written as null as in the
    // workspace records.
    EXPECT_NE(text.find(std::string(R"("resume":{"surface:1":)") + c.text + "}}"), std::string::npos) << text;
    EXPECT_EQ(read_ok(text).resume.at("surface:1"), c.record);
  }
}

TEST(TreeStateFile, RoundTripKeepsEveryPersistedField) {
  SessionState st = rich_state();
  st.set_term("surface:1", "@5", "%5");
  st.branch_cache["/src/api"] = {.branch = "main", .read_at = std::chrono::steady_clock::now()};

  const std::string text = write_state_file(st);
  // Nothing else in this state contains "@5", so finding it would mean that the window binding had
  // reached the file.
  EXPECT_EQ(text.find("@5"), std::string::npos) << "bindings are never saved";
  SessionState loaded = read_ok(text);
  EXPECT_EQ(Saved(loaded), Saved(st));
  // The saved state had a binding and a cached branch; the loaded one must start without either,
  // in the two reverse maps as well.
  EXPECT_TRUE(loaded.terms.empty() && loaded.term_by_window.empty() && loaded.term_by_pane.empty() &&
              loaded.branch_cache.empty());
  // Written again, the text differs at most in the order of "resume".
  EXPECT_EQ(Saved(read_ok(write_state_file(loaded))), Saved(st));
}

// The reader refuses text nested too deeply, so the deepest layout the model can build has to stay
// within that limit once written as JSON.
TEST(TreeStateFile, DeepestLayoutTheModelBuildsRoundTrips) {
  auto ws = workspace("workspace:1", {"pane:0[surface:0*]"}, "pane:0", "pane:0");
  for (std::size_t i = 1; i <= tarn_proto::kMaxSplitDepth; ++i) {
    const std::string id = "pane:" + std::to_string(i);
    // pane:0 is split every time, so each new split lands one level below the last, and
    // kMaxSplitDepth rounds reach exactly that depth. Odd rounds split down and even ones left,
    // which mixes both directions.
    ASSERT_TRUE(split_layout(ws.layout, "pane:0", id, i % 2 ? SplitSide::Down : SplitSide::Left));
    // split_layout is handed only the layout, so the matching pane is added by hand to keep the
    // pane list in step with it.
    ws.panes.push_back(testing::pane(id + "[surface:" + std::to_string(i) + "*]"));
  }
  SessionState st("h");
  st.add_workspace(ws);
  EXPECT_EQ(Saved(read_ok(write_state_file(st))), Saved(st));
}

TEST(TreeStateFile, BrokenTextInTheModelStillGivesAReadableFile) {
  // The byte 0xff cannot occur in UTF-8, and e2 82 below is a three-byte character cut short. Each
  // becomes one replacement character, ef bf bd, so the two stray bytes in the title give a single
  // mark, not two.
  SessionState st("h\xff");
  st.add_workspace(workspace("workspace:1", {"pane:1[surface:1*]"}, "pane:1"));
  st.workspaces[0].panes[0].surfaces[0].title = "ti\xe2\x82tle";
  SessionState loaded = read_ok(write_state_file(st));
  EXPECT_EQ(loaded.host, "h\xef\xbf\xbd");
  EXPECT_EQ(loaded.workspaces[0].panes[0].surfaces[0].title, "ti\xef\xbf\xbdtle");
}

TEST(TreeStateFile, MissingMembersTakeTheirEmptyValues) {
  SessionState st = read_ok(R"({"host":"h","workspaces":[]})");
  // A file with just the two required members must equal a fresh state with that host: folders,
  // counters, notifications, logs and resume all start empty.
  EXPECT_EQ(Saved(st), Saved(SessionState("h")));

  // Unknown keys are skipped whatever they hold; white space may surround
  // the object; null means no selection.
  st = read_ok(" \n{\"version\":3,\"Host\":{\"a\":[1,{}]},\"host\":\"h\",\"workspaces\":[],"
               "\"selected_workspace\":null,\"resume\":{\"surface:1\":{\"cwd\":null,\"agent\":null,\"x\":1}}}\t\n");
  EXPECT_EQ(st.host, "h");
  EXPECT_EQ(st.selected_workspace, std::nullopt);
  EXPECT_EQ(st.resume.at("surface:1"), TermResume{});

  // Counters behind the file's ids are raised past them.
  st = read_ok(R"({"host":"h","workspaces":[{"id":"workspace:7","title":"t","folder":null,"cwd":"",)"
               R"("git_branch":null,"agent":"idle","summary":null,"unread_notifications":0,"status_pills":[],)"
               R"("progress":null,"layout":{"type":"pane","pane":"pane:3"},"panes":[],"focused_pane":null}],)"
               R"("counters":{"folder":0,"workspace":2,"pane":0,"surface":0,"notification":4}})");
  // The workspace counter goes from 2 to 7, the id in use. The layout names pane:3, but the pane
  // list is empty, so the pane counter stays 0; the notification counter of 4 is kept.
  EXPECT_EQ(st.counters, (Counters{.workspace = 7, .notification = 4}));
  EXPECT_EQ(st.next_workspace(), "workspace:8");
}

// A file whose counters are missing or behind its ids would have the model
// hand out ids already in use, and a close of one of them end both. Each
// counter comes out past every id of its kind in use in the file; counters
// ahead stay as they are.
TEST(TreeStateFile, CountersBehindTheFilesIdsAreRaisedPastThem) {
  auto file = [](std::function<void(SessionState&)> fill, Counters counters) {
    SessionState st("h");
    fill(st);
    // The counters are set after filling because add_workspace raises them to the ids it sees. Set
    // earlier, they could not end up behind the ids in the file.
    st.counters = counters;
    return write_state_file(st);
  };
  auto one_workspace = [](SessionState& st) {
    st.add_workspace(workspace("workspace:1", {"pane:1[surface:1*,surface:2]"}, "pane:1", "pane:1"));
  };
  const Counters right{.workspace = 1, .pane = 1, .surface = 2};
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  const Counters top{kTop, kTop, kTop, kTop, kTop};
  // The largest 64-bit number is 2^64-1, so taking 9 from it gives 2^64-10.
  const Counters near_top{kTop - 9, kTop - 9, kTop - 9, kTop - 9, kTop - 9};
  auto without_counters = [&] {
    std::string text = file(one_workspace, {});
    const auto at = text.find(R"("counters":)");
    // The counters object holds no nested object, so the first closing brace ends it. Adding 2
    // covers that brace and the comma after it, which keeps the remaining text valid JSON.
    return text.erase(at, text.find('}', at) + 2 - at);
  };
  using Lines = std::vector<std::string>;
  const Lines all_three = {"workspace from 0 to 1", "pane from 0 to 1", "surface from 0 to 2"};
  const struct {
    const char* name;
    std::string text;
    Counters read;
    Lines raised;
  } cases[] = {
      {"counters missing", without_counters(), right, all_three},
      {"all counters 0", file(one_workspace, {}), right, all_three},
      {"one kind behind", file(one_workspace, {.workspace = 1, .pane = 1, .surface = 1}), right,
       {"surface from 1 to 2"}},
      {"counters ahead stay", file(one_workspace, {5, 6, 7, 8, 9}), {5, 6, 7, 8, 9}, {}},
      // Read as they stand: the daemon refuses what would take an id past them.
      {"counters at the largest number stay", file(one_workspace, top), top, {}},
      {"counters at 2^64-10 stay", file(one_workspace, near_top), near_top, {}},
      {"records and notification ids count, references that name nothing do not",
       file(
           [](SessionState& st) {
             // Only workspace:2, pane:2 and surface:3 exist as records here. pane:8 in the layout,
             // pane:9 as focus, folder:4 and the active surface:11 name nothing and must not raise
             // a counter.
             auto ws = workspace("workspace:2", {"pane:2[surface:3*]"}, "H0.5(pane:2,pane:8)", "pane:9");
             ws.folder = "folder:4";
             ws.panes[0].active_surface = "surface:11";
             st.add_workspace(ws);
             st.folders.push_back({.id = "folder:1", .name = "f", .parent = "folder:6"});
             st.selected_workspace = "workspace:5";
             // A resume record does not count as a surface in use: the surface counter comes out
             // at 3, not 9.
             st.resume_mut("surface:9").cwd = "/x";
             // The number after the dash is 12 and the counter must give the next one, so it
             // becomes 13. The workspace and surface named by the notification are plain
             // references and do not count.
             st.notifications.push_back(
                 {.id = "n1700000000000-12", .title = "t", .workspace = "workspace:3", .surface = "surface:10"});
             // A noted import does count: the workspace counter becomes 7, although the only
             // workspace in the list is workspace:2.
             st.note_imported("workspace:7", "K");
           },
           {}),
       {.folder = 1, .workspace = 7, .pane = 2, .surface = 3, .notification = 13},
       {"folder from 0 to 1", "workspace from 0 to 7", "pane from 0 to 2", "surface from 0 to 3",
        "notification from 0 to 13"}},
      {"what is not an id, or past 2^53, raises nothing",
       file(
           [](SessionState& st) {
             // "tab" and "sf" are not kinds the counters know, and "pane:x" has no number.
             // 9007199254740993 is 2^53+1, just past the bound, and the surface number is the
             // largest 64-bit value, from which the next id would wrap to 0.
             st.add_workspace(workspace("tab:3",
                                        {"pane:x[sf:2*]", "pane:9007199254740993[surface:18446744073709551615*]"},
                                        "V0.5(pane:x,pane:9007199254740993)"));
             st.notifications.push_back({.id = "n17-x", .title = "t"});
             st.notifications.push_back({.id = "note-4", .title = "t"});
             st.notifications.push_back({.id = "n17-18446744073709551615", .title = "t"});
           },
           {}),
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFileNotes notes;
    auto loaded = read_state_file(c.text, notes);
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(loaded->counters, c.read);
    // The notes are compared as a whole list, so their order counts: folder, workspace, pane,
    // surface, notification. An empty list means that no counter was changed.
    EXPECT_EQ(notes.raised, c.raised);
  }
}

// The note of where imported workspaces came from is the one part of the
// file nothing else depends on: when it is malformed, it alone is left out,
// the rest is read as written, and what was left out is named.
TEST(TreeStateFile, AMalformedImportedNoteCostsOnlyItself) {
  SessionState st = rich_state();
  st.note_imported("workspace:1", "K1");
  const std::string written = write_state_file(st);
  const std::string good_note = R"("imported":{"workspace:1":{"kelp":"K1"}})";
  // The note has to be the last member, since the cut below removes it from the end of the text.
  ASSERT_TRUE(written.ends_with(good_note + "}")) << written;
  // The extra 1 is the closing brace of the file. The comma before the note stays, so each case
  // adds its own "imported" member and a brace to get a complete object.
  const std::string rest = written.substr(0, written.size() - good_note.size() - 1);
  using Notes = TextMap<ImportedFrom>;
  const struct {
    std::string imported;
    // No value means the file gives no usable map, as for 5 or null; an empty map means the map
    // was read but none of its entries was kept. A key or member given twice loses both copies,
    // since neither can be preferred.
    std::optional<Notes> kept;
    std::vector<std::string> dropped;
  } cases[] = {
      {R"("imported":5)", std::nullopt, {R"("imported": invalid type: integer `5`, expected a map)"}},
      {R"("imported":[])", std::nullopt, {R"("imported": invalid type: sequence, expected a map)"}},
      {R"("imported":"x")", std::nullopt, {R"("imported": invalid type: string "x", expected a map)"}},
      {R"("imported":{"kelp":7})", Notes{},
       {R"("imported" entry "kelp": invalid type: integer `7`, expected struct ImportedFrom)"}},
      {R"("imported":{"workspace:1":{}})", Notes{}, {R"("imported" entry "workspace:1": missing field `kelp`)"}},
      {R"("imported":{"workspace:1":{"kelp":7},"workspace:2":{"kelp":"K2"}})", Notes{{"workspace:2", {"K2"}}},
       {R"("imported" entry "workspace:1": invalid type: integer `7`, expected a string)"}},
      {R"("imported":{"workspace:1":{"kelp":"K1"},"workspace:1":{"kelp":"K9"}})", Notes{},
       {R"("imported" entry "workspace:1": given twice)"}},
      {good_note + "," + good_note, std::nullopt, {R"("imported": given twice)"}},
      {R"("imported":{"workspace:1":{"kelp":"K1"}},"imported":7)", std::nullopt, {R"("imported": given twice)"}},
      // Well-formed ones lose nothing.
      {good_note, Notes{{"workspace:1", {"K1"}}}, {}},
      {R"("imported":{})", Notes{}, {}},
      {R"("imported":null)", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.imported);
    const std::string text = rest + c.imported + "}";
    StateFileNotes notes;
    auto loaded = read_state_file(text, notes);
    if (!loaded) {
      // A failed read is reported without ending the test, so the remaining cases still run.
      ADD_FAILURE() << loaded.error().full();
      continue;
    }
    // These match whatever became of the note, because Saved does not cover "imported"; the line
    // below checks that member on its own.
    EXPECT_EQ(Saved(*loaded), Saved(st));
    EXPECT_EQ(loaded->imported, c.kept);
    EXPECT_EQ(notes.dropped, c.dropped);
    // The notes name at most workspace:2, which the file's workspace counter has already reached,
    // so no counter moves.
    EXPECT_EQ(notes.raised, std::vector<std::string>{});
    // Read without asking what was dropped, the same.
    auto again = read_state_file(text);
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(Saved(*again), Saved(st));
  }
  // Strict as before everywhere else, "imported" or not.
  StateFileNotes notes;
  // The leniency is limited to the contents of "imported": a second "host" after a malformed note
  // still fails the file.
  auto broken = read_state_file(rest + R"("imported":5,"host":"h"})", notes);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("duplicate field `host`")) << broken.error().full();
  // Here the text inside the note is not valid JSON, unlike the wrong types above, so the reader
  // cannot step over it and the whole read fails.
  EXPECT_FALSE(read_state_file(rest + R"("imported":{"a":[}})"));
}

TEST(TreeStateFile, ReaderErrors) {
  // The outer object is one level and the 126 arrays make 127, the deepest that is accepted. One
  // more array makes 128 and fails at its opening bracket: 5 characters of {"x": plus 127 brackets
  // is column 132. Values under unknown keys therefore count towards the depth even though they
  // are skipped.
  const std::string nest_127 = R"({"x":)" + std::string(126, '[') + std::string(126, ']') +
                               R"(,"host":"h","workspaces":[]})";
  const std::string nest_128 = R"({"x":)" + std::string(127, '[') + std::string(127, ']') +
                               R"(,"host":"h","workspaces":[]})";
  // Columns count from 1 and show where the reader stood. A missing member is reported at the
  // closing brace, a duplicate at the end of the second key (column 18 for "host"), and a wrong
  // plain value at its last character. A wrong object or array is reported just before it opens:
  // {"host":"h","workspaces": is 25 characters, hence column 25.
  const struct {
    std::string text;
    const char* result;
  } cases[] = {
      {R"({"host":"h","workspaces":[]})", "ok"},
      {nest_127, "ok"},
      {nest_128, "recursion limit exceeded at line 1 column 132"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"host":"h","workspaces":[]} x)", "trailing characters at line 1 column 30"},
      {R"({"host":"h","workspaces":[]}{})", "trailing characters at line 1 column 29"},
      {R"({"host":"h","workspaces":[])", "EOF while parsing an object at line 1 column 27"},
      {R"(3)", "invalid type: integer `3`, expected struct SessionState at line 1 column 1"},
      {R"("state")", "invalid type: string \"state\", expected struct SessionState at line 1 column 7"},
      // Required members; "host" is named first.
      {R"({})", "missing field `host` at line 1 column 2"},
      {R"({"workspaces":[]})", "missing field `host` at line 1 column 17"},
      {"{\n\"host\":\"h\"\n}", "missing field `workspaces` at line 3 column 1"},
      {R"({"host":"h","host":"h","workspaces":[]})", "duplicate field `host` at line 1 column 18"},
      {R"({"host":"h","workspaces":[],"resume":{},"resume":{}})", "duplicate field `resume` at line 1 column 48"},
      // Wrong types; null stands for absence only in the selection.
      {R"({"host":null,"workspaces":[]})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"host":"h","workspaces":{}})", "invalid type: map, expected a sequence at line 1 column 25"},
      {R"({"host":"h","workspaces":[],"folders":null})", "invalid type: null, expected a sequence at line 1 column 42"},
      {R"({"host":"h","workspaces":[],"selected_workspace":3})",
       "invalid type: integer `3`, expected a string at line 1 column 50"},
      {R"({"host":"h","workspaces":[],"resume":null})", "invalid type: null, expected a map at line 1 column 41"},
      {R"({"host":"h","workspaces":[],"resume":[]})", "invalid type: sequence, expected a map at line 1 column 37"},
      // Counters: all five required, in their order.
      {R"({"host":"h","workspaces":[],"counters":null})",
       "invalid type: null, expected struct Counters at line 1 column 43"},
      {R"({"host":"h","workspaces":[],"counters":{}})", "missing field `folder` at line 1 column 41"},
      {R"({"host":"h","workspaces":[],"counters":{"folder":1,"workspace":2,"pane":3,"surface":4}})",
       "missing field `notification` at line 1 column 86"},
      {R"({"host":"h","workspaces":[],"counters":{"folder":1,"workspace":2,"pane":3,"surface":4,"notification":5,"x":1}})",
       "ok"},
      {R"({"host":"h","workspaces":[],"counters":{"folder":1,"folder":1}})",
       "duplicate field `folder` at line 1 column 59"},
      {R"({"host":"h","workspaces":[],"counters":{"folder":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 51"},
      // Resume records and agent sessions.
      {R"({"host":"h","workspaces":[],"resume":{"surface:1":3}})",
       "invalid type: integer `3`, expected struct TermResume at line 1 column 51"},
      {R"({"host":"h","workspaces":[],"resume":{"surface:1":{"cwd":"/a","cwd":"/b"}}})",
       "duplicate field `cwd` at line 1 column 67"},
      {R"({"host":"h","workspaces":[],"resume":{"surface:1":{"agent":"claude"}}})",
       "invalid type: string \"claude\", expected struct AgentSession at line 1 column 67"},
      {R"({"host":"h","workspaces":[],"resume":{"surface:1":{"agent":{"agent":"claude"}}}})",
       "missing field `id` at line 1 column 77"},
      {R"({"host":"h","workspaces":[],"resume":{"surface:1":{"agent":{"agent":"claude","id":null}}}})",
       "invalid type: null, expected a string at line 1 column 86"},
      {R"({"host":"h","workspaces":[],"resume":{"surface:1":{"agent":{"id":"x","agent":"claude","v":2}}}})", "ok"},
      // A nested record's error fails the whole file.
      {R"({"host":"h","workspaces":[{"id":"workspace:1"}]})", "missing field `title` at line 1 column 46"},
      {R"({"host":"h","workspaces":[],"logs":[{"level":"loud","source":null,"message":"m","created_at":1}]})",
       "unknown variant `loud`, expected one of `info`, `success`, `warning`, `error` at line 1 column 51"},
  };
  for (const auto& c : cases) {
    // The nesting cases run to hundreds of characters, so the trace keeps just the first 100.
    SCOPED_TRACE(c.text.substr(0, 100));
    EXPECT_EQ(read_result(c.text), c.result);
  }
}

}  // namespace
}  // namespace tarn_core::tree

/*
 * Pins the JSON and printed forms of the status, layout, pane, surface, workspace and tree types,
 * and the exact error texts their readers give. Writing is checked on two routes: to_json keeps
 * the declared field order, while to_value followed by json::to_text sorts the keys. Reading is
 * checked on two routes as well: direct takes the text itself and can report a line and column,
 * while buffered gives messages without a place and accepts some forms the other refuses. Expected
 * columns count characters of the literal inputs, so editing an input, even by one space, can
 * shift them.
 */
#include "tarn_proto/tree.hpp"

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "tarn_proto/printed.hpp"

namespace tarn_proto {
namespace {

using testing::buffered;
using testing::Case;
using testing::direct;
using testing::read_ok;

// Both builders take their arguments by value and move them on, so nested calls can assemble a
// layout in one expression.
Layout leaf(std::string pane) { return layout::Pane{std::move(pane)}; }
Layout split(SplitDirection d, float ratio, Layout a, Layout b) {
  return layout::Split{d, ratio, std::move(a), std::move(b)};
}

// ---------------------------------------------------------------- status

TEST(Status, WrittenForms) {
  // Absent optionals are written as explicit nulls, so an object has the same keys whether or not
  // they are set.
  EXPECT_EQ(to_json(StatusPill{"k", "v", {}, {}}), R"({"key":"k","value":"v","icon":null,"color":null})");
  EXPECT_EQ(json::to_text(to_value(StatusPill{"k", "v", "i", {}})), R"({"color":null,"icon":"i","key":"k","value":"v"})");
  // The two routes differ on floats. to_json writes the shortest digits that identify the float,
  // 0.1, while to_value widens it to a double first, which exposes 0.10000000149011612.
  EXPECT_EQ(to_json(Progress{0.1f, {}}), R"({"value":0.1,"label":null})");
  EXPECT_EQ(json::to_text(to_value(Progress{0.1f, "x"})), R"({"label":"x","value":0.10000000149011612})");
  // A whole number is accepted for a float field, and it comes back with a fraction, so 1 is
  // rewritten as 1.0.
  EXPECT_EQ(to_json(read_ok<Progress>(R"({"value":1})")), R"({"value":1.0,"label":null})");
  EXPECT_EQ(to_json(PullRequest{7, "open", ""}), R"({"number":7,"state":"open","url":""})");
  // The wire name is lower case with underscores, while print gives the enumerator's own spelling.
  // The readers below accept the wire name only.
  EXPECT_EQ(to_json(AgentState::NeedsInput), R"("needs_input")");
  EXPECT_EQ(print(AgentState::NeedsInput), "NeedsInput");
  EXPECT_EQ(read_ok<StatusPill>(R"({"key":"k","value":"v"})"), (StatusPill{"k", "v", {}, {}}));
}

TEST(Status, ReadErrors) {
  // A missing field is reported at the closing brace, since only there is it known to be absent:
  // {"key":"k"} has 11 characters, hence column 11. Of several missing fields the first declared
  // one is named. Optional fields may be left out of an object but not out of the array form, so
  // three elements are too few even though the last field is optional.
  const Case pills[] = {
      {R"({})", "missing field `key` at line 1 column 2"},
      {R"({"key":"k"})", "missing field `value` at line 1 column 11"},
      {R"(["k","v",null])", "invalid length 3, expected struct StatusPill with 4 elements at line 1 column 14"},
      {R"(3)", "invalid type: integer `3`, expected struct StatusPill at line 1 column 1"},
  };
  for (const auto& c : pills) EXPECT_EQ(direct<StatusPill>(c.text), c.result) << c.text;
  // 4294967296 is 2^32, one more than a u32 can hold. An integer out of range is an invalid value,
  // but 12.0 is an invalid type although it is whole: integer fields do not take floating point
  // text.
  const Case prs[] = {
      {R"({"number":4294967296,"state":"open","url":""})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"number":-1,"state":"open","url":""})", "invalid value: integer `-1`, expected u32"},
      {R"({"number":12.0,"state":"open","url":""})", "invalid type: floating point `12.0`, expected u32"},
      {R"({"number":1,"state":"open"})", "missing field `url`"},
      {R"([1,"open"])", "invalid length 2, expected struct PullRequest with 3 elements"},
  };
  for (const auto& c : prs) EXPECT_EQ(buffered<PullRequest>(c.text), c.result) << c.text;
  EXPECT_EQ(buffered<Progress>(R"({"label":"x"})"), "missing field `value`");
  EXPECT_EQ(buffered<Progress>(R"([0.5])"), "invalid length 1, expected struct Progress with 2 elements");
}

TEST(Status, AgentStateForms) {
  // An enumerator may be written as a string or as a map of one key whose value is null. The
  // column tells how far the reader had got: an unknown name is reported after its closing quote,
  // while in {"idle":{}} the error stands at the colon, column 8, because the brace has been
  // looked at but not consumed. A second key fails the same way, at the end of the first null.
  const Case direct_cases[] = {
      {R"("running")", "ok"},
      {R"({"idle":null})", "ok"},
      {R"("Running")", "unknown variant `Running`, expected one of `none`, `running`, `idle`, `needs_input` at line 1 column 9"},
      {R"({"idle":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"idle":null,"none":null})", "expected value at line 1 column 12"},
      {R"(3)", "expected value at line 1 column 1"},
      {R"({"nope":null})", "unknown variant `nope`, expected one of `none`, `running`, `idle`, `needs_input` at line 1 column 7"},
  };
  for (const auto& c : direct_cases) EXPECT_EQ(direct<AgentState>(c.text), c.result) << c.text;
  // The buffered reader is looser in one point, taking an empty map where the direct one insists
  // on null. It also sees the whole map at once, so zero keys and two keys share one message.
  const Case buffered_cases[] = {
      {R"({"idle":{}})", "ok"},
      {R"({"idle":null})", "ok"},
      {R"({"idle":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"idle":null,"none":null})", "invalid value: map, expected map with a single key"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
      {R"(["idle"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : buffered_cases) EXPECT_EQ(buffered<AgentState>(c.text), c.result) << c.text;
  // Reading "ok" above shows only that no error came back; this checks that the empty map really
  // yields Idle.
  auto n = json::parse_node(R"({"idle":{}})");
  EXPECT_EQ(from_node<AgentState>(*n).value(), AgentState::Idle);
}

// ---------------------------------------------------------------- layout

TEST(Layout, WrittenForms) {
  // The type tag is written into the same object as the variant's own fields, and first; on the
  // sorted route it falls wherever its name puts it.
  EXPECT_EQ(to_json(leaf("pane:1")), R"({"type":"pane","pane":"pane:1"})");
  EXPECT_EQ(json::to_text(to_value(leaf("pane:1"))), R"({"pane":"pane:1","type":"pane"})");
  Layout l = split(SplitDirection::Vertical, 0.5f, leaf("pane:1"), leaf("pane:2"));
  const std::string text =
      R"({"type":"split","direction":"vertical","ratio":0.5,"first":{"type":"pane","pane":"pane:1"},"second":{"type":"pane","pane":"pane:2"}})";
  EXPECT_EQ(to_json(l), text);
  EXPECT_EQ(read_ok<Layout>(text), l);
  EXPECT_EQ(
      json::to_text(to_value(split(SplitDirection::Horizontal, 0.3f, leaf("a"), leaf("b")))),
      R"({"direction":"horizontal","first":{"pane":"a","type":"pane"},"ratio":0.30000001192092896,"second":{"pane":"b","type":"pane"},"type":"split"})");
  EXPECT_EQ(print(l),
            R"(Split { direction: Vertical, ratio: 0.5, first: Pane { pane: "pane:1" }, second: Pane { pane: "pane:2" } })");
}

TEST(Layout, Reading) {
  // The tag may come after the fields it governs, so those are held back until it is known. Errors
  // in the tag itself carry a place, while errors in the held fields, such as a missing second, do
  // not. For the same reason a numeric tag is refused at the top level but accepted in a nested
  // layout, where 1 picks split and 2 is out of range. Unknown keys like size are skipped. In the
  // array form the tag comes first and is not counted: ["pane"] has length 0.
  const Case cases[] = {
      {R"({"first":{"type":"pane","pane":"a"},"second":["pane","b"],"size":3,"ratio":1,"direction":{"vertical":null},"type":"split"})", "ok"},
      {R"({"type":"split","direction":"vertical","ratio":0.5,"first":["pane","a"]})", "missing field `second`"},
      {R"({"type":"split","ratio":0.5,"first":["pane","a"]})", "missing field `direction`"},
      {R"({"type":"split","direction":"Horizontal","ratio":0.5,"first":["pane","a"],"second":["pane","b"]})",
       "unknown variant `Horizontal`, expected `horizontal` or `vertical`"},
      {R"({"type":"split","direction":"vertical","ratio":null,"first":["pane","a"],"second":["pane","b"]})",
       "invalid type: null, expected f32"},
      {R"({"type":1,"pane":"a"})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":"split","direction":"vertical","ratio":0.5,"first":{"type":1,"direction":"horizontal","ratio":0.5,"first":["pane","a"],"second":["pane","b"]},"second":["pane","c"]})", "ok"},
      {R"({"type":"split","direction":"vertical","ratio":0.5,"first":{"type":2,"pane":"a"},"second":["pane","c"]})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"(["pane","pane:1"])", "ok"},
      {R"(["split","horizontal",0.5,["pane","pane:1"]])",
       "invalid length 3, expected struct variant Layout::Split with 4 elements"},
      {R"(["pane"])", "invalid length 0, expected struct variant Layout::Pane with 1 element"},
      {R"("pane")", "invalid type: string \"pane\", expected internally tagged enum Layout at line 1 column 6"},
      {R"({"pane":"a"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"pane","type":"pane","pane":"a"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"leaf","pane":"a"})", "unknown variant `leaf`, expected `pane` or `split` at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(direct<Layout>(c.text), c.result) << c.text;
  // On the buffered path a numeric tag chooses by position, and errors carry no place.
  EXPECT_EQ(buffered<Layout>(R"({"type":1,"direction":"vertical","ratio":0.5,"first":["pane","a"],"second":[0,"b"]})"), "ok");
  // Only non-negative integers count as positions: 2 is out of range, while -1 is rejected as the
  // wrong type.
  EXPECT_EQ(buffered<Layout>(R"({"type":2})"), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(buffered<Layout>(R"({"type":-1})"), "invalid type: integer `-1`, expected variant identifier");
  // Surplus elements are an error too, and the tag is again left out of the count, so three
  // elements are reported as length 2.
  EXPECT_EQ(buffered<Layout>(R"(["pane","a","b"])"), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(buffered<Layout>(R"([])"), "missing field `type`");
  EXPECT_EQ(read_ok<Layout>(R"({"ratio":1,"type":"split","direction":"horizontal","first":["pane","a"],"second":["pane","b"]})"),
            split(SplitDirection::Horizontal, 1.0f, leaf("a"), leaf("b")));
}

// Children are reached through an indirection, so a shallow copy would let the change made through
// b show up in a. Depth counts the splits on the longest path: a split inside a split gives 2, a
// lone pane 0.
TEST(Layout, CopiesAreDeepAndDepthIsCounted) {
  Layout a = split(SplitDirection::Vertical, 0.5f, leaf("1"), split(SplitDirection::Horizontal, 0.5f, leaf("2"), leaf("3")));
  Layout b = a;
  std::get<layout::Split>(*std::get<layout::Split>(b).second).ratio = 0.9f;
  EXPECT_EQ(std::get<layout::Split>(*std::get<layout::Split>(a).second).ratio, 0.5f);
  EXPECT_EQ(split_depth(a), 2u);
  EXPECT_EQ(split_depth(leaf("x")), 0u);
}

TEST(Layout, TheDepthLimitKeepsLayoutsReadable) {
  // Each step wraps the previous layout as the second child of a new split, so chain(n) has a
  // split depth of n.
  auto chain = [](std::size_t splits) {
    Layout l = leaf("pane:0");
    for (std::size_t i = 0; i < splits; ++i) l = split(SplitDirection::Vertical, 0.5f, leaf("pane:x"), std::move(l));
    return l;
  };
  // The deepest layout the model allows reads back even inside a workspace in a list.
  Workspace w;
  // The list, the workspace and its layout field add nesting of their own, so a limit checked on a
  // bare layout alone would not show that a full tree can be read back. Raising kMaxSplitDepth
  // must keep this passing.
  w.layout = chain(kMaxSplitDepth);
  std::vector<Workspace> list{w};
  EXPECT_EQ(direct<std::vector<Workspace>>(to_json(list)), "ok");
  // Far beyond it the writer still writes, but the reader refuses.
  const std::string deep = to_json(chain(130));
  // Only the phrase is compared, because the place depends on where in the text the reader gives
  // up.
  EXPECT_NE(direct<Layout>(deep).find("recursion limit exceeded"), std::string::npos);
}

// ---------------------------------------------------------------- panes and surfaces

Surface terminal(std::string id, std::optional<std::string> tmux = {}) {
  // The title sh and the 80 by 24 size are relied on by the written forms and by the copy test at
  // the end.
  return {std::move(id), "sh", surface_kind::Terminal{std::move(tmux), 80, 24}};
}

TEST(Surface, WrittenForms) {
  Surface t = terminal("surface:1");
  // The kind's fields sit in the surface's own object, after the kind tag, rather than in a nested
  // one.
  EXPECT_EQ(to_json(t), R"({"id":"surface:1","title":"sh","kind":"terminal","tmux_pane":null,"cols":80,"rows":24})");
  EXPECT_EQ(json::to_text(to_value(t)), R"({"cols":80,"id":"surface:1","kind":"terminal","rows":24,"title":"sh","tmux_pane":null})");
  Surface b{"surface:2", "web", surface_kind::Browser{"about:blank", false, false, false, false}};
  EXPECT_EQ(to_json(b),
            R"({"id":"surface:2","title":"web","kind":"browser","url":"about:blank","loading":false,"can_go_back":false,"can_go_forward":false,"in_app":false})");
  EXPECT_EQ(json::to_text(to_value(b)),
            R"({"can_go_back":false,"can_go_forward":false,"id":"surface:2","in_app":false,"kind":"browser","loading":false,"title":"web","url":"about:blank"})");
  EXPECT_EQ(print(t), R"(Surface { id: "surface:1", title: "sh", kind: Terminal { tmux_pane: None, cols: 80, rows: 24 } })");
  Pane p{"pane:1", {t}, {}};
  // The surface is spliced in from its own writer, so this line checks only what the pane adds
  // around it.
  EXPECT_EQ(to_json(p), R"({"id":"pane:1","surfaces":[)" + to_json(t) + R"(],"active_surface":null})");
  EXPECT_EQ(json::to_text(to_value(Pane{"pane:1", {}, "surface:1"})), R"({"active_surface":"surface:1","id":"pane:1","surfaces":[]})");
}

TEST(Surface, Reading) {
  // Errors about the kind and its fields are raised once the whole object has been read, so they
  // point at its closing brace: a cols of 65536, one above the u16 maximum, is reported at column
  // 62, the end of the text. A repeated id is caught at once, at column 14. A missing title is
  // reported ahead of problems with the kind. Leaving out in_app is fine, but an explicit null is
  // not. The array form is refused outright, unlike for panes, at column 0 before anything is
  // consumed.
  const Case cases[] = {
      {R"({"id":"s","title":"t","cols":80,"rows":24,"kind":"terminal"})", "ok"},
      {R"({"id":"s","title":"t","kind":"browser","url":"u","loading":false,"can_go_back":false,"can_go_forward":false})", "ok"},
      {R"({"id":"s","title":"t","kind":"browser","url":"u","loading":false,"can_go_back":false,"can_go_forward":false,"in_app":null})",
       "invalid type: null, expected a boolean at line 1 column 122"},
      {R"({"id":"s","title":"t","kind":"browser","url":"u"})", "missing field `loading` at line 1 column 49"},
      {R"({"id":"s","title":"t","kind":"terminal"})", "missing field `cols` at line 1 column 40"},
      {R"(["s","t","terminal",null,80,24])", "invalid type: sequence, expected struct Surface at line 1 column 0"},
      {R"({"id":"s","title":"t"})", "missing field `kind` at line 1 column 22"},
      {R"({"id":"s","cols":80})", "missing field `title` at line 1 column 20"},
      {R"({"id":"s","cols":1,"cols":2,"kind":"terminal","rows":1})", "missing field `title` at line 1 column 55"},
      {R"({"id":"s","id":"s"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"s","title":"t","kind":"Terminal"})", "unknown variant `Terminal`, expected `terminal` or `browser` at line 1 column 40"},
      {R"({"id":"s","title":"t","kind":1,"url":"u","loading":true,"can_go_back":false,"can_go_forward":false})", "ok"},
      {R"({"id":"s","title":"t","kind":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 31"},
      {R"({"id":"s","title":"t","kind":null})", "invalid type: null, expected variant identifier at line 1 column 34"},
      {R"({"id":"s","title":"t","kind":"terminal","kind":"terminal","cols":1,"rows":1})", "duplicate field `kind` at line 1 column 76"},
      {R"({"id":"s","title":"t","kind":"terminal","cols":65536,"rows":1})", "invalid value: integer `65536`, expected u16 at line 1 column 62"},
      {R"({"id":"s","title":"t","kind":"terminal","cols":80.0,"rows":1})", "invalid type: floating point `80.0`, expected u16 at line 1 column 61"},
  };
  for (const auto& c : cases) EXPECT_EQ(direct<Surface>(c.text), c.result) << c.text;
  EXPECT_EQ(buffered<Surface>("[]"), "invalid type: sequence, expected struct Surface");
  EXPECT_EQ(buffered<Surface>(R"({"id":"s","title":"t","kind":"terminal","cols":1})"), "missing field `rows`");
  // Keys of the other kind are dropped on the way through.
  Surface s = read_ok<Surface>(R"({"id":"s","title":"t","kind":"terminal","url":"u","in_app":true,"tmux_pane":"%1","cols":1,"rows":2})");
  EXPECT_EQ(s, (Surface{"s", "t", surface_kind::Terminal{"%1", 1, 2}}));
  // Writing the surface again confirms that the browser keys were not kept anywhere.
  EXPECT_EQ(to_json(s), R"({"id":"s","title":"t","kind":"terminal","tmux_pane":"%1","cols":1,"rows":2})");
  // Inside a list the failure of a kind carries the place of its surface's closing brace.
  EXPECT_EQ(direct<std::vector<Surface>>(R"([{"id":"s","title":"t","kind":"terminal","cols":1} ,1])"),
            "missing field `rows` at line 1 column 50");
}

TEST(Pane, Reading) {
  // A pane can be read from an array, but then active_surface must be present, if only as null; in
  // an object it may be missing.
  const Case cases[] = {
      {R"({"id":"pane:1","surfaces":[]})", "ok"},
      {R"({"surfaces":[]})", "missing field `id` at line 1 column 15"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"(["pane:1",[],null])", "ok"},
      {R"(["pane:1",[]])", "invalid length 2, expected struct Pane with 3 elements at line 1 column 13"},
      {R"(null)", "invalid type: null, expected struct Pane at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(direct<Pane>(c.text), c.result) << c.text;
  EXPECT_EQ(to_json(read_ok<Pane>(R"({"id":"pane:1","surfaces":[]})")), R"({"id":"pane:1","surfaces":[],"active_surface":null})");
}

// ---------------------------------------------------------------- workspaces and the tree

Workspace bare_workspace() {
  // Only these four fields are set. The rest keep their defaults, which the written form below
  // spells out, so changing a default in the model breaks that test.
  Workspace w;
  w.id = "workspace:1";
  w.title = "w";
  w.cwd = "/tmp";
  w.layout = leaf("pane:1");
  return w;
}

TEST(Workspace, WrittenForms) {
  Workspace w = bare_workspace();
  const std::string text =
      R"({"id":"workspace:1","title":"w","folder":null,"cwd":"/tmp","git_branch":null,"agent":"none","summary":null,)"
      R"("unread_notifications":0,"status_pills":[],"progress":null,"layout":{"type":"pane","pane":"pane:1"},"panes":[],)"
      R"("focused_pane":null,"ports":[],"pr":null})";
  EXPECT_EQ(to_json(w), text);
  // Comparing the value read back with the original catches a field that is written but ignored by
  // the reader.
  EXPECT_EQ(read_ok<Workspace>(text), w);
  EXPECT_EQ(json::to_text(to_value(w)),
            R"({"agent":"none","cwd":"/tmp","focused_pane":null,"folder":null,"git_branch":null,"id":"workspace:1",)"
            R"("layout":{"pane":"pane:1","type":"pane"},"panes":[],"ports":[],"pr":null,"progress":null,"status_pills":[],)"
            R"("summary":null,"title":"w","unread_notifications":0})");
  Tree t{"host", {Folder{"folder:1", "f", {}, false}}, {}, {}};
  EXPECT_EQ(to_json(t), R"({"host":"host","folders":[{"id":"folder:1","name":"f","parent":null,"collapsed":false}],"workspaces":[],"selected_workspace":null})");
  EXPECT_EQ(json::to_text(to_value(t)),
            R"({"folders":[{"collapsed":false,"id":"folder:1","name":"f","parent":null}],"host":"host","selected_workspace":null,"workspaces":[]})");
}

TEST(Workspace, Reading) {
  // Holds just the fields a workspace cannot do without, and no braces, so cases can append to it.
  // It is 121 characters long and the columns below depend on that: the opening brace, the base, a
  // comma and the 22 characters of the repeated key end at column 145.
  const std::string base = R"("id":"w","title":"t","cwd":"/","agent":"idle","unread_notifications":1,"status_pills":[],"layout":["pane","p"],"panes":[])";
  // Owns its strings because many inputs are joined at run time. The cases show that ports may be
  // missing but not null, and that unknown keys are skipped with their nested values. A layout
  // keeps its rule inside a workspace, so a numeric tag is still refused there. An error in a
  // layout's held fields gains a place on the way out, at column 57, one past the layout's closing
  // brace.
  const struct {
    std::string text;
    std::string result;
  } cases[] = {
      {"{" + base + "}", "ok"},
      {"{" + base + R"(,"ports":null})", "invalid type: null, expected a sequence at line 1 column 135"},
      {"{" + base + R"(,"pr":null,"progress":null,"summary":null,"git_branch":null,"folder":null,"focused_pane":null,"color":{"x":1}})", "ok"},
      {R"({"id":"w","title":"t","cwd":"/","agent":"idle","unread_notifications":1,"layout":["pane","p"],"panes":[]})",
       "missing field `status_pills` at line 1 column 105"},
      {R"({"id":"w","title":"t","cwd":"/","unread_notifications":1,"layout":["pane","p"],"panes":[]})", "missing field `agent` at line 1 column 90"},
      {"{" + base + R"(,"unread_notifications":2})", "duplicate field `unread_notifications` at line 1 column 145"},
      {R"({"id":"w","title":"t","cwd":"/","agent":"idle","unread_notifications":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 80"},
      {"{" + base + R"(,"ports":[80,65536]})", "invalid value: integer `65536`, expected u16 at line 1 column 140"},
      {"{" + base + R"(,"ports":[-1]})", "invalid value: integer `-1`, expected u16 at line 1 column 134"},
      {R"(["w","t",null,"/",null,"idle",null,1,[],null,["pane","p"],[],null])", "ok"},
      {R"(["w","t",null,"/",null,"idle",null,1,[],null,["pane","p"],[]])",
       "invalid length 12, expected struct Workspace with 15 elements at line 1 column 61"},
      {R"({"id":"w","title":"t","cwd":"/","agent":"idle","unread_notifications":1,"status_pills":[],"layout":{"type":1,"pane":"p"},"panes":[]})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 108"},
      {R"({"id":"w","layout":{"type":"split","first":["pane","a"]} ,"title":"t"})", "missing field `direction` at line 1 column 57"},
      {"{" + base + R"(,"progress":{"value":1,"label":"x","value":2}})", "duplicate field `value` at line 1 column 164"},
  };
  for (const auto& c : cases) EXPECT_EQ(direct<Workspace>(c.text), c.result) << c.text;
  // The array stops after 13 of the 15 fields. The two left out, ports and pr, take their
  // defaults; dropping the thirteenth as well is the length 12 error above.
  Workspace w = read_ok<Workspace>(R"(["w","t",null,"/",null,"idle",null,1,[],null,["pane","p"],[],null])");
  EXPECT_TRUE(w.ports.empty());
  EXPECT_FALSE(w.pr);
}

TEST(Tree, Reading) {
  // The reported length is the position of the first field that could not be filled, not the
  // number of elements given: ["f","n"] gives 3 because parent may be absent and collapsed may
  // not. A selected workspace that is not in the list still reads, as the reader does not check
  // references.
  const Case cases[] = {
      {R"({"host":"h","folders":[],"workspaces":[]})", "ok"},
      {R"({"host":"h","workspaces":[]})", "missing field `folders`"},
      {R"({"host":"h","folders":[{"id":"f","name":"n","parent":null}],"workspaces":[]})", "missing field `collapsed`"},
      {R"({"host":"h","folders":[["f","n"]],"workspaces":[]})", "invalid length 3, expected struct Folder with 4 elements"},
      {R"({"host":"h","folders":[["f","n",null,true]],"workspaces":[],"selected_workspace":"workspace:9"})", "ok"},
      {R"(["h",[],[]])", "invalid length 3, expected struct Tree with 4 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct Tree"},
  };
  for (const auto& c : cases) EXPECT_EQ(buffered<Tree>(c.text), c.result) << c.text;
  // The place belongs to the second folder's closing brace, not to the end of the list.
  EXPECT_EQ(direct<std::vector<Folder>>(R"([{"id":"f","name":"n","collapsed":false},{"id":"g","collapsed":true}])"),
            "missing field `name` at line 1 column 68");
}

// Changes a title and a terminal width deep inside the copy, passing through the nested lists and
// the kind variant, and checks that the source keeps both.
TEST(Tree, CopiesShareNothing) {
  Tree a{"h", {}, {bare_workspace()}, {}};
  a.workspaces[0].panes.push_back(Pane{"pane:1", {terminal("surface:1")}, "surface:1"});
  Tree b = a;
  b.workspaces[0].panes[0].surfaces[0].title = "changed";
  std::get<surface_kind::Terminal>(b.workspaces[0].panes[0].surfaces[0].kind).cols = 1;
  EXPECT_EQ(a.workspaces[0].panes[0].surfaces[0].title, "sh");
  EXPECT_EQ(std::get<surface_kind::Terminal>(a.workspaces[0].panes[0].surfaces[0].kind).cols, 80);
}

}  // namespace
}  // namespace tarn_proto

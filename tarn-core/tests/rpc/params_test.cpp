// Parameter readers, reference rewriting and default targets, over a small
// tree built in memory.

#include <gtest/gtest.h>

#include "tarn_core/rpc/params.hpp"
#include "tarn_proto/json.hpp"
#include "tree/test_util.hpp"

namespace tarn_core::rpc {
namespace {

using nlohmann::json;
namespace tt = tree::testing;

// The parse result is dereferenced without a check, so the text must be valid JSON; a typing slip
// in a case is not reported as an ordinary test failure.
json P(std::string_view text) { return *tarn_proto::json::parse_value(text); }

// Each value must be read only as its own kind, with no conversion between kinds: the string "5"
// is no number and the string "false" is no boolean.
TEST(RpcReaders, ReadOnlyTheirOwnKind) {
  struct Case {
    const char* params;
    std::optional<std::string> str;
    std::optional<bool> boolean;
    std::optional<std::uint64_t> uint;
    std::optional<float> num;
  };
  // An empty optional means that reading gives nothing. The integer 5 fills both number columns,
  // but 5.0 and -1 fill only the float one. Params that are an array, null or a bare string behave
  // like an object without the key.
  const Case cases[] = {
      {R"({"k": "x"})", "x", {}, {}, {}},
      {R"({"k": ""})", "", {}, {}, {}},
      {R"({"k": "5"})", "5", {}, {}, {}},
      {R"({"k": true})", {}, true, {}, {}},
      {R"({"k": false})", {}, false, {}, {}},
      {R"({"k": "false"})", "false", {}, {}, {}},
      {R"({"k": 0})", {}, {}, 0, 0.0f},
      {R"({"k": 5})", {}, {}, 5, 5.0f},
      {R"({"k": 5.0})", {}, {}, {}, 5.0f},
      {R"({"k": -1})", {}, {}, {}, -1.0f},
      {R"({"k": 0.3})", {}, {}, {}, 0.3f},
      {R"({"k": null})", {}, {}, {}, {}},
      {R"({"other": 1})", {}, {}, {}, {}},
      {R"(["k"])", {}, {}, {}, {}},
      {R"(null)", {}, {}, {}, {}},
      {R"("k")", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // The four checks below do not print their input, so the trace is what names the failing case.
    SCOPED_TRACE(c.params);
    json p = P(c.params);
    EXPECT_EQ(s(p, "k"), c.str);
    EXPECT_EQ(b(p, "k"), c.boolean);
    EXPECT_EQ(u(p, "k"), c.uint);
    EXPECT_EQ(f(p, "k"), c.num);
  }
}

// Counts too large for 16 bits stop at 65535 instead of wrapping, where 65536 would become 0. The
// largest 64-bit value is tried as well. A negative count is not clamped to 0 but treated as not
// given.
TEST(RpcReaders, CellCountsSaturate) {
  EXPECT_EQ(u16_saturated(P(R"({"cols": 65535})"), "cols"), 65535);
  EXPECT_EQ(u16_saturated(P(R"({"cols": 65536})"), "cols"), 65535);
  EXPECT_EQ(u16_saturated(P(R"({"cols": 18446744073709551615})"), "cols"), 65535);
  EXPECT_EQ(u16_saturated(P(R"({"cols": 80})"), "cols"), 80);
  EXPECT_EQ(u16_saturated(P(R"({"cols": -80})"), "cols"), std::nullopt);
}

// The side is matched exactly, including case, so "Left" and "top" are as unknown as an empty
// string, a number or a missing key. All of them fall back to Right without an error.
TEST(RpcReaders, SideDefaultsToRight) {
  using tree::SplitSide;
  const std::pair<const char*, SplitSide> cases[] = {
      {R"({"side": "left"})", SplitSide::Left},   {R"({"side": "up"})", SplitSide::Up},
      {R"({"side": "down"})", SplitSide::Down},   {R"({"side": "right"})", SplitSide::Right},
      {R"({"side": "Left"})", SplitSide::Right},  {R"({"side": "top"})", SplitSide::Right},
      {R"({"side": ""})", SplitSide::Right},      {R"({"side": 1})", SplitSide::Right},
      {R"({})", SplitSide::Right},
  };
  for (const auto& [params, side] : cases) EXPECT_EQ(parse_side(P(params)), side) << params;
}

TEST(RpcReaders, NowIsWallClockMilliseconds) {
  auto t = now_ms();
  // A clock that counted seconds would give a value about a thousand times smaller and fail here,
  // as would one that counts from the start of the machine.
  EXPECT_GT(t, 1'600'000'000'000u);
}

// workspace:1 "dev" [pane:1 [surface:1 surface:2*]], workspace:2 "dev"
// [pane:2 [surface:3], pane:3 [surface:4*]] focused on pane:3,
// workspace:4 "workspace:9" [pane:4 [surface:5*]]; selection on workspace:2.
tree::SessionState sample() {
  tree::SessionState st("host");
  // The arguments are the panes with their surfaces, the split layout and the focused pane; a star
  // marks a pane's active surface.
  auto w1 = tt::workspace("workspace:1", {"pane:1[surface:1,surface:2*]"}, "pane:1", "pane:1");
  w1.title = "dev";
  // surface:3 has no star, so pane:2 starts without an active surface. The focus test below relies
  // on that.
  auto w2 = tt::workspace("workspace:2", {"pane:2[surface:3]", "pane:3[surface:4*]"}, "H(pane:2,pane:3)", "pane:3");
  // The title repeats that of workspace:1 on purpose, so that a lookup by "dev" is ambiguous.
  w2.title = "dev";
  auto w4 = tt::workspace("workspace:4", {"pane:4[surface:5*]"}, "pane:4", "pane:4");
  // This title looks like a ref, but no workspace has that id, so "workspace:9" can only be found
  // by its title.
  w4.title = "workspace:9";
  st.add_workspace(w1);
  st.add_workspace(w2);
  st.add_workspace(w4);
  // The selected workspace is not the first one, which lets the tests tell the selection from the
  // fallback to the first workspace.
  st.selected_workspace = "workspace:2";
  return st;
}

TEST(RpcTargets, Normalize) {
  auto st = sample();
  struct Case {
    const char* in;
    const char* out;  // the params afterwards, or the error as "code: message"
  };
  // Surface and pane strings made of digits only get their prefix, without a look at the tree:
  // surface:12 does not exist, and the zeros of "007" stay. A workspace is looked up, so "3" fails
  // where "4" succeeds. Numbers, caller fields, other keys and params that are not an object pass
  // through unchanged.
  const Case cases[] = {
      {R"({"surface": "12"})", R"({"surface":"surface:12"})"},
      {R"({"surface": "007"})", R"({"surface":"surface:007"})"},
      {R"({"surface": 12})", R"({"surface":12})"},
      {R"({"surface": "surface:3"})", R"({"surface":"surface:3"})"},
      {R"({"pane": "3"})", R"({"pane":"pane:3"})"},
      {R"({"pane": ""})", R"({"pane":""})"},
      {R"({"workspace": "4"})", R"({"workspace":"workspace:4"})"},
      {R"({"workspace": "workspace:4"})", R"({"workspace":"workspace:4"})"},
      {R"({"workspace": "workspace:9"})", R"({"workspace":"workspace:4"})"},
      {R"({"workspace": 4})", R"({"workspace":4})"},
      {R"({"workspace": "3"})", "not_found: workspace 3 not found"},
      {R"({"workspace": ""})", "not_found: workspace  not found"},
      {R"({"workspace": "dev"})", "invalid_params: 2 workspaces are named \"dev\"; use a ref like workspace:1"},
      {R"({"caller_surface": "5", "caller_workspace": "1", "other": "3"})",
       R"({"caller_surface":"5","caller_workspace":"1","other":"3"})"},
      {R"([1, 2])", R"([1,2])"},
      {R"(null)", R"(null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    json p = P(c.in);
    // The params are rewritten in place, so on success the result is read from p itself and only a
    // failure is read from r.
    auto r = normalize_targets(st, p);
    std::string got = r ? tarn_proto::json::to_text(p)
                        : std::string(tarn_proto::wire_name(r.error().code)) + ": " + r.error().message;
    EXPECT_EQ(got, c.out);
  }
}

TEST(RpcTargets, Resolve) {
  auto st = sample();
  struct Case {
    const char* params;
    const char* workspace;
    const char* surface;
    const char* pane;
  };
  // A named workspace wins over the caller's, and if it does not exist nothing is resolved. A
  // caller that does not exist is passed over instead: first for caller_workspace, then for the
  // selection. Naming a surface also decides the pane, as surface:3 leads to pane:2, but naming
  // pane:1 leaves the surface at surface:4.
  const Case cases[] = {
      {R"({})", "workspace:2", "surface:4", "pane:3"},
      {R"({"workspace": "workspace:1"})", "workspace:1", "surface:2", "pane:1"},
      {R"({"workspace": "workspace:7"})", "", "", ""},
      {R"({"surface": "surface:3"})", "workspace:2", "surface:3", "pane:2"},
      {R"({"surface": "surface:99"})", "workspace:2", "", "pane:3"},
      {R"({"pane": "pane:1"})", "workspace:2", "surface:4", "pane:1"},
      {R"({"pane": "pane:99"})", "workspace:2", "surface:4", ""},
      {R"({"caller_surface": "surface:5"})", "workspace:4", "surface:5", "pane:4"},
      {R"({"caller_surface": "surface:99", "caller_workspace": "workspace:1"})", "workspace:1", "surface:2",
       "pane:1"},
      {R"({"workspace": "workspace:2", "caller_surface": "surface:5"})", "workspace:2", "surface:4", "pane:3"},
      {R"({"caller_workspace": "workspace:99"})", "workspace:2", "surface:4", "pane:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    json p = P(c.params);
    // An empty expected string stands for no result, since value_or turns a missing ref into one.
    EXPECT_EQ(resolve_workspace(st, p).value_or(""), c.workspace);
    EXPECT_EQ(resolve_surface(st, p).value_or(""), c.surface);
    EXPECT_EQ(resolve_pane(st, p).value_or(""), c.pane);
  }
  // A selection that names a removed workspace, then nothing at all.
  st.selected_workspace = "workspace:8";
  // With the selection pointing nowhere, the first workspace in the tree is taken.
  EXPECT_EQ(resolve_workspace(st, json::object()), "workspace:1");
  tree::SessionState empty;
  // A tree without workspaces must give no target, rather than fail on a first workspace that is
  // not there.
  EXPECT_EQ(resolve_workspace(empty, json::object()), std::nullopt);
  EXPECT_EQ(resolve_surface(empty, json::object()), std::nullopt);
  EXPECT_EQ(resolve_pane(empty, json::object()), std::nullopt);
}

TEST(RpcFocus, RestoresOnlyWhatStillExists) {
  auto st = sample();
  auto snap = focus_snapshot(st, "workspace:2");
  ASSERT_TRUE(snap);
  // An unknown workspace gives no snapshot at all, so callers have to check before they
  // dereference it.
  EXPECT_FALSE(focus_snapshot(st, "workspace:99"));
  // A split moved the focus to a new pane and another pane lost its surface.
  auto* ws = st.workspace_mut("workspace:2");
  ws->panes.push_back(tt::pane("pane:5[surface:6*]"));
  ws->focused_pane = "pane:5";
  ws->panes[0].active_surface = std::nullopt;
  // surface:4 still exists beside the new active surface, so restoring has something to switch
  // back to.
  ws->panes[1].surfaces.push_back(tt::terminal("surface:7"));
  ws->panes[1].active_surface = "surface:7";
  restore_focus(st, *snap);
  ws = st.workspace_mut("workspace:2");
  EXPECT_EQ(ws->focused_pane, "pane:3");
  EXPECT_EQ(ws->panes[0].active_surface, std::nullopt);  // none recorded
  EXPECT_EQ(ws->panes[1].active_surface, "surface:4");
  EXPECT_EQ(ws->panes[2].active_surface, "surface:6");  // the new pane keeps its own
  // A recorded focused pane that is gone leaves the focus where it is.
  ws->panes.erase(ws->panes.begin() + 1);
  // The erase removed pane:3, the focused pane in the snapshot. Focus is put on pane:5 again
  // because the first restore had moved it away.
  ws->focused_pane = "pane:5";
  restore_focus(st, *snap);
  EXPECT_EQ(st.workspace("workspace:2")->focused_pane, "pane:5");
}

}  // namespace
}  // namespace tarn_core::rpc

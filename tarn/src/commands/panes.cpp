// The pane family: splits, panes and surfaces (tabs).

#include "commands/family.hpp"
#include "tarn_proto/json.hpp"

namespace tarn::commands {

namespace {

using namespace cli::cmd;
using cli::grammar::Def;
using cli::grammar::kKelp;
using cli::grammar::kKelpClose;
using cli::grammar::kSides;
using read::list;
using read::member;
using read::text;
using read::text_of;
using tarn_proto::fail;

std::string normalise_side(std::string_view s) {
  if (s == "l" || s == "left") return "left";
  if (s == "u" || s == "up") return "up";
  if (s == "d" || s == "down") return "down";
  return "right";
}

Result<Translation> split_off(SplitOff& c) {
  const auto& w = c.args;
  std::string surface;
  std::size_t next = 0;
  if (c.surface) {
    surface = *c.surface;
  } else {
    if (c.side ? w.empty() : w.size() != 2) return tarn_proto::fail("split-off requires --surface <ref>");
    surface = w[0];
    next = 1;
  }
  std::string side;
  if (c.side) {
    side = *c.side;
  } else if (next < w.size()) {
    side = w[next];
  } else {
    return tarn_proto::fail("split-off requires a side: left, right, up or down");
  }
  static constexpr std::string_view kSides[] = {"l", "r", "u", "d", "up", "left", "down", "right"};
  bool known = false;
  for (std::string_view k : kSides) known = known || side == k;
  if (!known) {
    return tarn_proto::fail("split-off: side must be left, right, up or down, not " +
                            tarn_proto::json::quote_debug(side));
  }
  side = side == "l" ? "left" : side == "r" ? "right" : side == "u" ? "up" : side == "d" ? "down" : side;
  return tr("surface.split", Json{{"surface", surface}, {"side", side}, {"pane", opt(c.pane)}},
            refs({"surface", "pane"}));
}

// new-split and new-pane make the same request; only where the side comes from differs.
template <class C>
Result<Translation> split_pane(const C& c, std::string_view side) {
  auto cwd = caller_directory(c.cwd);
  if (!cwd) return fail(std::move(cwd.error()));
  return tr("pane.split",
            compact(with(target(c.target), Json{{"side", normalise_side(side)},
                                                {"type", c.kind},
                                                {"url", opt(c.url)},
                                                {"command", opt(c.command)},
                                                {"cwd", opt(*cwd)},
                                                {"focus", opt(c.focus)}})),
            refs({"pane", "surface"}));
}

}  // namespace

void print_panes(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  const Json& panes = list(result, "panes");
  if (panes.empty()) {
    out += "No panes\n";
    return;
  }
  const Json& focused = member(result, "focused_pane");
  for (const Json& p : panes) {
    const bool is_focused = member(p, "id") == focused;
    const std::size_t n = list(p, "surfaces").size();
    out += is_focused ? "* " : "  ";
    out += text(p, "id", "?") + "  [" + std::to_string(n) + " surface" + (n == 1 ? "" : "s") + ']';
    if (is_focused) out += "  [focused]";
    out += '\n';
  }
}

void print_pane_surfaces(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  const Json& surfaces = list(result, "surfaces");
  if (surfaces.empty()) {
    out += "No surfaces in pane\n";
    return;
  }
  for (const Json& s : surfaces) {
    const Json& sel = member(s, "selected");
    const bool selected = sel.is_boolean() && sel.get<bool>();
    out += selected ? "* " : "  ";
    out += text(s, "id", "?") + "  " + text(s, "title");
    if (const std::string* url = text_of(s, "url")) out += "  <" + visible(*url) + '>';
    if (selected) out += "  [selected]";
    out += '\n';
  }
}

namespace {

using T = Rows<cli::Cmd>;

constexpr Row<cli::Cmd> kPanes[] = {
    T::add(Def<NewSplit>("new-split", "Split a pane: new-split <left|right|up|down>")
               .pos<&NewSplit::side>("SIDE", {.possible = kSides, .required = true})
               .target<&NewSplit::target>()
               .opt<&NewSplit::kind>("--type", {.value = "KIND", .help = "terminal or browser"})
               .opt<&NewSplit::url>("--url", {.help = "URL for a browser pane"})
               .opt<&NewSplit::command>("--command", {.help = "Command to run instead of a shell"})
               .opt<&NewSplit::cwd>("--cwd", {.aliases = "working-directory"})
               .opt<&NewSplit::focus>("--focus", {.help = "Focus the new pane (default: true)"}),
           [](NewSplit& c) -> Result<Translation> { return split_pane(c, c.side); }),
    T::add(Def<NewPane>("new-pane", "Add a pane next to the focused one")
               .opt<&NewPane::kind>("--type", {.value = "KIND", .help = "terminal or browser"})
               .opt<&NewPane::direction>(
                   "--direction",
                   {.help = "left, right, up or down (default: right)", .aliases = "side", .possible = kSides})
               .opt<&NewPane::url>("--url", {.help = "URL for a browser pane"})
               .opt<&NewPane::command>("--command", {.help = "Command to run instead of a shell"})
               .opt<&NewPane::cwd>("--cwd", {.aliases = "working-directory"})
               .target<&NewPane::target>()
               .opt<&NewPane::focus>("--focus", {.help = "Focus the new pane (default: true)"}),
           [](NewPane& c) -> Result<Translation> { return split_pane(c, c.direction.value_or("right")); }),
    T::add(Def<NewSurface>("new-surface", "Add a tab to a pane")
               .opt<&NewSurface::pane>("--pane", {.help = "Pane to add it to (default: the caller's)"})
               .opt<&NewSurface::workspace>("--workspace")
               .opt<&NewSurface::kind>("--type", {.value = "KIND", .help = "terminal or browser"})
               .opt<&NewSurface::url>("--url", {.help = "URL for a browser tab"})
               .opt<&NewSurface::command>("--command", {.help = "Command to run instead of a shell"})
               .opt<&NewSurface::cwd>("--cwd", {.aliases = "working-directory"})
               .opt<&NewSurface::focus>("--focus", {.help = "Focus the new tab (default: true)"}),
           [](NewSurface& c) -> Result<Translation> {
             auto cwd = caller_directory(c.cwd);
             if (!cwd) return fail(std::move(cwd.error()));
             return tr("surface.new",
                       compact(Json{{"pane", opt(c.pane)},
                                    {"workspace", opt(c.workspace)},
                                    {"type", c.kind},
                                    {"url", opt(c.url)},
                                    {"command", opt(c.command)},
                                    {"cwd", opt(*cwd)},
                                    {"focus", opt(c.focus)}}),
                       refs({"surface"}));
           }),
    T::add(Def<CloseSurface>("close-surface", "Close a tab (default: the caller's)")
               .target<&CloseSurface::target>()
               .opt<&CloseSurface::force>("--force", {.help = kKelpClose}),
           [](CloseSurface& c) -> Result<Translation> {
             return tr("surface.close", target(c.target), refs({"surface"}));
           }),
    T::add(Def<RenameTab>("rename-tab", "Rename a tab: rename-tab [--surface S] [--] <title>")
               .alias("rename-surface")
               .pos<&RenameTab::words>("WORDS", {.help = "The new title (every word, joined); or use --title"})
               .opt<&RenameTab::title>("--title")
               .opt<&RenameTab::surface>("--surface", {.aliases = "panel tab"})
               .opt<&RenameTab::workspace>("--workspace"),
           [](RenameTab& c) -> Result<Translation> {
             std::string title = c.title ? *c.title : join(c.words);
             if (title.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
               return fail("rename-tab requires a title");
             return tr("surface.rename",
                       Json{{"title", title}, {"surface", opt(c.surface)}, {"workspace", opt(c.workspace)}},
                       refs({"surface"}));
           }),
    T::add(Def<MoveSurface>("move-surface", "Move a tab to another pane or workspace, or reorder it")
               .pos<&MoveSurface::target>("SURFACE")
               .opt<&MoveSurface::surface>("--surface", {.aliases = "panel"})
               .opt<&MoveSurface::pane>("--pane", {.help = "Destination pane"})
               .opt<&MoveSurface::workspace>("--workspace", {.help = "Destination workspace (its focused pane)"})
               .opt<&MoveSurface::index>("--index", {.help = "Slot in the destination pane (default: last)"})
               .opt<&MoveSurface::before>("--before", {.help = "Place it before this tab", .aliases = "before-surface"})
               .opt<&MoveSurface::after>("--after", {.help = "Place it after this tab", .aliases = "after-surface"})
               .opt<&MoveSurface::focus>("--focus",
                                         {.help = "Accepted for kelp compatibility; a moved tab is always focused"}),
           [](MoveSurface& c) -> Result<Translation> {
             const auto& s = first_of(c.surface, c.target);
             if (!s) return fail("move-surface requires --surface <ref>");
             if (!c.pane && !c.workspace && !c.before && !c.after && !c.index) {
               return fail("move-surface needs a destination: --pane, --workspace, --before, --after or --index");
             }
             return tr("surface.move",
                       compact(Json{{"surface", *s},
                                    {"pane", opt(c.pane)},
                                    {"workspace", opt(c.workspace)},
                                    {"index", opt(c.index)},
                                    {"before", opt(c.before)},
                                    {"after", opt(c.after)}}),
                       refs({"surface", "pane", "workspace"}));
           }),
    T::add(Def<ReorderSurface>("reorder-surface", "Reorder a tab within its pane")
               .pos<&ReorderSurface::target>("SURFACE")
               .opt<&ReorderSurface::surface>("--surface", {.aliases = "panel"})
               .opt<&ReorderSurface::index>("--index")
               .opt<&ReorderSurface::before>("--before", {.aliases = "before-surface"})
               .opt<&ReorderSurface::after>("--after", {.aliases = "after-surface"}),
           [](ReorderSurface& c) -> Result<Translation> {
             const auto& s = first_of(c.surface, c.target);
             if (!s) return fail("reorder-surface requires --surface <ref>");
             if (!c.index && !c.before && !c.after) return fail("reorder-surface needs --index, --before or --after");
             return tr(
                 "surface.move",
                 compact(Json{
                     {"surface", *s}, {"index", opt(c.index)}, {"before", opt(c.before)}, {"after", opt(c.after)}}),
                 refs({"surface", "pane"}));
           }),
    T::add(Def<SplitOff>("split-off", "Move a tab into a new split: split-off --surface S <left|right|up|down>")
               .alias("split-surface")
               .alias("drag-surface-to-split")
               .pos<&SplitOff::args>("ARGS",
                                     {.help = "`[SURFACE] SIDE`: the tab (unless --surface) and the side", .max = 2})
               .opt<&SplitOff::surface>("--surface", {.aliases = "panel"})
               .opt<&SplitOff::side>("--side", {.aliases = "direction", .possible = kSides})
               .opt<&SplitOff::pane>("--pane", {.help = "The pane the split comes off (default: the tab's own)"})
               .opt<&SplitOff::focus>("--focus", {.help = kKelp}),
           [](SplitOff& c) -> Result<Translation> { return split_off(c); }),
    T::add(
        Def<MoveTabToNewWorkspace>("move-tab-to-new-workspace", "Move a tab into a new workspace of its own")
            .alias("detach-tab")
            .opt<&MoveTabToNewWorkspace::surface>("--surface", {.aliases = "panel tab"})
            .opt<&MoveTabToNewWorkspace::workspace>("--workspace")
            .opt<&MoveTabToNewWorkspace::title>("--title", {.help = "Title for the new workspace (default: the tab's)"})
            .opt<&MoveTabToNewWorkspace::focus>("--focus", {.help = "Select the new workspace (default: false)"}),
        [](MoveTabToNewWorkspace& c) -> Result<Translation> {
          return tr("surface.move_to_new_workspace",
                    compact(Json{{"surface", opt(c.surface)},
                                 {"workspace", opt(c.workspace)},
                                 {"title", opt(c.title)},
                                 {"focus", opt(c.focus)}}),
                    refs({"workspace", "pane", "surface"}));
        }),
    T::add(Def<SwapPane>("swap-pane", "Exchange two panes: swap-pane --pane A --target-pane B")
               .pos<&SwapPane::panes>("PANE", {.max = 2})
               .opt<&SwapPane::pane>("--pane")
               .opt<&SwapPane::target_pane>("--target-pane")
               .opt<&SwapPane::focus>("--focus", {.help = kKelp}),
           [](SwapPane& c) -> Result<Translation> {
             std::size_t next = 0;
             std::optional<std::string> pane = c.pane;
             if (!pane && next < c.panes.size()) pane = c.panes[next++];
             std::optional<std::string> other = c.target_pane;
             if (!other && next < c.panes.size()) other = c.panes[next];
             if (!pane || !other) return fail("swap-pane requires --pane <ref> --target-pane <ref>");
             return tr("pane.swap", Json{{"pane", *pane}, {"other", *other}}, ok_box);
           }),
    T::add(Def<FocusPane>("focus-pane", "Focus a pane")
               .pos<&FocusPane::target>("PANE")
               .opt<&FocusPane::pane>("--pane")
               .opt<&FocusPane::workspace>("--workspace"),
           [](FocusPane& c) -> Result<Translation> {
             const auto& p = first_of(c.pane, c.target);
             if (!p) return fail("focus-pane requires --pane <ref>");
             return tr("pane.focus", Json{{"pane", *p}}, refs({"pane", "workspace"}));
           }),
    T::add(Def<ResizePane>("resize-pane", "Set the ratio of the split holding a pane")
               .pos<&ResizePane::target>("PANE")
               .opt<&ResizePane::pane>("--pane")
               .opt<&ResizePane::ratio>(
                   "--ratio",
                   {.help = "The split's ratio: the first (left or top) side's share, 0.05-0.95", .required = true}),
           [](ResizePane& c) -> Result<Translation> {
             return tr("pane.resize",
                       Json{{"pane", opt(first_of(c.pane, c.target))}, {"ratio", number(static_cast<double>(c.ratio))}},
                       ok_box);
           }),
    T::add(Def<ListPanes>("list-panes", "List a workspace's panes").opt<&ListPanes::workspace>("--workspace"),
           [](ListPanes& c) -> Result<Translation> {
             return tr("pane.list", Json{{"workspace", opt(c.workspace)}}, print_panes);
           }),
    T::add(
        Def<ListPaneSurfaces>("list-pane-surfaces", "List a pane's tabs")
            .opt<&ListPaneSurfaces::pane>("--pane", {.help = "Pane (default: the caller's, else the focused one)"})
            .opt<&ListPaneSurfaces::workspace>("--workspace"),
        [](ListPaneSurfaces& c) -> Result<Translation> {
          return tr("pane.surfaces", Json{{"pane", opt(c.pane)}, {"workspace", opt(c.workspace)}}, print_pane_surfaces);
        }),
};

}  // namespace

void add_panes(Registry& r) { add_rows<kPanes>(r); }

}  // namespace tarn::commands

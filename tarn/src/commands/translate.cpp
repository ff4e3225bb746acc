// Commands into requests: one overload per translated command, each giving
// the method, the params and the printer. Pure: no I/O, no environment.

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tarn/commands/commands.hpp"
#include "tarn_proto/json.hpp"

namespace tarn::commands {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json opt(const std::optional<bool>& v) { return v ? Json(*v) : Json(); }
Json opt(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); }
Json opt(const std::optional<std::uint32_t>& v) { return v ? Json(static_cast<std::uint64_t>(*v)) : Json(); }
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(); }

const std::optional<std::string>& first_of(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a ? a : b;
}

std::string normalise_side(std::string_view s) {
  if (s == "l" || s == "left") return "left";
  if (s == "u" || s == "up") return "up";
  if (s == "d" || s == "down") return "down";
  return "right";
}

Translation tr(std::string method, Json params, Printer printer) {
  return Translation{std::move(params), std::move(method), std::move(printer)};
}

Result<Translation> split_off(cli::cmd::SplitOff& c) {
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
    return tarn_proto::fail("split-off: side must be left, right, up or down, not " + tarn_proto::json::quote_debug(side));
  }
  side = side == "l" ? "left" : side == "r" ? "right" : side == "u" ? "up" : side == "d" ? "down" : side;
  return tr("surface.split", Json{{"surface", surface}, {"side", side}, {"pane", opt(c.pane)}},
            refs({"surface", "pane"}));
}

Result<Translation> send(cli::cmd::Send& c) {
  // The end-of-flags marker only ever separates options from text.
  std::erase(c.text, std::string(cli::kEndOfFlags));
  std::string text = join(c.text);
  if (text.empty() && !c.enter) return tarn_proto::fail("send requires text");
  if (!c.paste) text = unescape_send(text);
  if (c.enter) text += '\n';
  return tr("term.send", with(target(c.target), Json{{"text", text}}), ok_box);
}

// new-split and new-pane make the same request; only where the side comes from differs.
template <class C>
Translation split_pane(const C& c, std::string_view side) {
  return tr("pane.split",
            compact(with(target(c.target), Json{{"side", normalise_side(side)},
                                                {"type", c.kind},
                                                {"url", opt(c.url)},
                                                {"command", opt(c.command)},
                                                {"cwd", opt(c.cwd)},
                                                {"focus", opt(c.focus)}})),
            refs({"pane", "surface"}));
}

}  // namespace

Json target(const cli::Target& t) { return Json{{"surface", opt(t.surface)}, {"workspace", opt(t.workspace)}}; }
Json target(const cli::BrowserTarget& t) {
  return Json{{"surface", opt(t.surface)}, {"workspace", opt(t.workspace)}};
}

Json with(Json base, Json extra) {
  if (!base.is_object() || !extra.is_object()) return base;
  for (auto& [k, v] : extra.items()) base[k] = std::move(v);
  return base;
}

Json compact(Json value) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto& [k, v] : value.items())
    if (!v.is_null()) out[k] = std::move(v);
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

std::string unescape_send(std::string_view text) {
  auto pass = [](std::string_view in, char letter, char replacement) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '\\' && i + 1 < in.size() && in[i + 1] == letter) {
        out += replacement;
        ++i;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  return pass(pass(pass(text, 'n', '\n'), 'r', '\n'), 't', '\t');
}

Result<Translation> build(cli::Cmd cmd) {
  using namespace cli::cmd;
  using tarn_proto::fail;
  auto empty = [] { return Json::object(); };
  return std::visit(
      Overload{
          [&](NewFolder& c) -> Result<Translation> {
            return tr("folder.new", Json{{"name", c.name}, {"parent", opt(c.parent)}}, refs({"folder"}));
          },
          [&](MoveFolder& c) -> Result<Translation> {
            return tr("folder.move", Json{{"folder", opt(c.folder)}, {"parent", opt(c.parent)}, {"index", opt(c.index)}},
                      ok_box);
          },
          [&](RenameWorkspace& c) -> Result<Translation> {
            return tr("workspace.rename", Json{{"title", join(c.title)}, {"workspace", opt(c.workspace)}},
                      refs({"workspace"}));
          },
          [&](CloseWorkspace& c) -> Result<Translation> {
            return tr("workspace.close", Json{{"workspace", opt(first_of(c.workspace, c.target))}}, refs({"workspace"}));
          },
          [&](SelectWorkspace& c) -> Result<Translation> {
            const auto& w = first_of(c.workspace, c.target);
            if (!w) return fail("select-workspace requires --workspace <ref>");
            return tr("workspace.select", Json{{"workspace", *w}}, refs({"workspace"}));
          },
          [&](ReorderWorkspace& c) -> Result<Translation> {
            const auto& w = first_of(c.workspace, c.target);
            if (!w) return fail("reorder-workspace requires --workspace <ref>");
            return tr("workspace.move",
                      compact(Json{{"workspace", *w},
                                   {"folder", opt(c.folder)},
                                   {"index", opt(c.index)},
                                   {"before", opt(c.before)},
                                   {"after", opt(c.after)}}),
                      refs({"workspace"}));
          },
          [&](ListWorkspaces&) -> Result<Translation> { return tr("workspace.list", empty(), print_workspaces); },
          [&](CurrentWorkspace&) -> Result<Translation> {
            return tr("workspace.current", empty(), print_workspace_ref);
          },
          [&](Tree& c) -> Result<Translation> { return tr("system.tree", empty(), print_tree(std::move(c.workspace))); },
          [&](Identify& c) -> Result<Translation> {
            return tr("system.identify", target(c.target), refs({"workspace", "pane", "surface"}));
          },
          [&](NewSplit& c) -> Result<Translation> { return split_pane(c, c.side); },
          [&](NewPane& c) -> Result<Translation> { return split_pane(c, c.direction.value_or("right")); },
          [&](NewSurface& c) -> Result<Translation> {
            return tr("surface.new",
                      compact(Json{{"pane", opt(c.pane)},
                                   {"workspace", opt(c.workspace)},
                                   {"type", c.kind},
                                   {"url", opt(c.url)},
                                   {"command", opt(c.command)},
                                   {"cwd", opt(c.cwd)},
                                   {"focus", opt(c.focus)}}),
                      refs({"surface"}));
          },
          [&](CloseSurface& c) -> Result<Translation> {
            return tr("surface.close", target(c.target), refs({"surface"}));
          },
          [&](RenameTab& c) -> Result<Translation> {
            std::string title = c.title ? *c.title : join(c.words);
            if (title.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return fail("rename-tab requires a title");
            return tr("surface.rename",
                      Json{{"title", title}, {"surface", opt(c.surface)}, {"workspace", opt(c.workspace)}},
                      refs({"surface"}));
          },
          [&](MoveSurface& c) -> Result<Translation> {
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
          },
          [&](ReorderSurface& c) -> Result<Translation> {
            const auto& s = first_of(c.surface, c.target);
            if (!s) return fail("reorder-surface requires --surface <ref>");
            if (!c.index && !c.before && !c.after) return fail("reorder-surface needs --index, --before or --after");
            return tr("surface.move",
                      compact(Json{{"surface", *s},
                                   {"index", opt(c.index)},
                                   {"before", opt(c.before)},
                                   {"after", opt(c.after)}}),
                      refs({"surface", "pane"}));
          },
          [&](SplitOff& c) -> Result<Translation> { return split_off(c); },
          [&](MoveTabToNewWorkspace& c) -> Result<Translation> {
            return tr("surface.move_to_new_workspace",
                      compact(Json{{"surface", opt(c.surface)},
                                   {"workspace", opt(c.workspace)},
                                   {"title", opt(c.title)},
                                   {"focus", opt(c.focus)}}),
                      refs({"workspace", "pane", "surface"}));
          },
          [&](SwapPane& c) -> Result<Translation> {
            std::size_t next = 0;
            std::optional<std::string> pane = c.pane;
            if (!pane && next < c.panes.size()) pane = c.panes[next++];
            std::optional<std::string> other = c.target_pane;
            if (!other && next < c.panes.size()) other = c.panes[next];
            if (!pane || !other) return fail("swap-pane requires --pane <ref> --target-pane <ref>");
            return tr("pane.swap", Json{{"pane", *pane}, {"other", *other}}, ok_box);
          },
          [&](FocusPane& c) -> Result<Translation> {
            const auto& p = first_of(c.pane, c.target);
            if (!p) return fail("focus-pane requires --pane <ref>");
            return tr("pane.focus", Json{{"pane", *p}}, refs({"pane", "workspace"}));
          },
          [&](ResizePane& c) -> Result<Translation> {
            return tr("pane.resize",
                      Json{{"pane", opt(first_of(c.pane, c.target))}, {"ratio", number(static_cast<double>(c.ratio))}},
                      ok_box);
          },
          [&](ListPanes& c) -> Result<Translation> {
            return tr("pane.list", Json{{"workspace", opt(c.workspace)}}, print_panes);
          },
          [&](ListPaneSurfaces& c) -> Result<Translation> {
            return tr("pane.surfaces", Json{{"pane", opt(c.pane)}, {"workspace", opt(c.workspace)}},
                      print_pane_surfaces);
          },
          [&](Send& c) -> Result<Translation> { return send(c); },
          [&](SendKey& c) -> Result<Translation> {
            return tr("term.send_key", with(target(c.target), Json{{"key", c.key}}), ok_box);
          },
          [&](ReadScreen& c) -> Result<Translation> {
            return tr("term.read_screen",
                      with(target(c.target), Json{{"scrollback", c.scrollback || c.lines}, {"lines", opt(c.lines)}}),
                      text_box);
          },
          [&](CapturePane& c) -> Result<Translation> {
            Json t = target(c.target);
            t["surface"] = opt(first_of(c.target.surface, c.tmux_target));
            return tr("term.read_screen",
                      compact(with(std::move(t), Json{{"scrollback", c.scrollback || c.lines},
                                                      {"lines", opt(c.lines)},
                                                      {"start", opt(c.start)},
                                                      {"end", opt(c.end)},
                                                      {"join", c.join ? Json(true) : Json()},
                                                      {"escape", c.escape ? Json(true) : Json()}})),
                      text_box);
          },
          [&](ClearHistory& c) -> Result<Translation> {
            Json t = target(c.target);
            t["surface"] = opt(first_of(c.target.surface, c.tmux_target));
            return tr("term.clear_history", std::move(t), refs({"surface"}));
          },
          [&](Notify& c) -> Result<Translation> {
            return tr("notify.create",
                      Json{{"title", first_of(c.title, c.title_arg).value_or("Notification")},
                           {"subtitle", opt(c.subtitle)},
                           {"body", opt(c.body)},
                           {"workspace", opt(c.workspace)},
                           {"surface", opt(c.surface)}},
                      refs({"id"}));
          },
          [&](ListNotifications&) -> Result<Translation> {
            return tr("notify.list", empty(), print_notifications);
          },
          [&](ClearNotifications& c) -> Result<Translation> {
            if (c.surface && !c.workspace) return fail("clear-notifications --surface requires --workspace");
            return tr("notify.clear", compact(Json{{"workspace", opt(c.workspace)}, {"surface", opt(c.surface)}}),
                      ok_box);
          },
          [&](OpenNotification& c) -> Result<Translation> {
            const auto& id = first_of(c.id, c.target);
            if (!id) return fail("open-notification requires --id");
            return tr("notify.jump_to_unread", Json{{"id", *id}}, refs({"workspace", "surface"}));
          },
          [&](JumpToUnread&) -> Result<Translation> {
            return tr("notify.jump_to_unread", empty(), print_unread_jump);
          },
          [&](SetStatus& c) -> Result<Translation> {
            return tr("status.set",
                      Json{{"key", c.key},
                           {"value", c.value},
                           {"icon", opt(c.icon)},
                           {"color", opt(c.color)},
                           {"workspace", opt(c.workspace)}},
                      ok_box);
          },
          [&](ClearStatus& c) -> Result<Translation> {
            return tr("status.clear", Json{{"key", c.key}, {"workspace", opt(c.workspace)}}, ok_box);
          },
          [&](ListStatus& c) -> Result<Translation> {
            return tr("status.list", Json{{"workspace", opt(c.workspace)}}, print_status_pills);
          },
          [&](SetProgress& c) -> Result<Translation> {
            return tr("progress.set",
                      Json{{"value", number(static_cast<double>(c.value))},
                           {"label", opt(c.label)},
                           {"workspace", opt(c.workspace)}},
                      ok_box);
          },
          [&](ClearProgress& c) -> Result<Translation> {
            return tr("progress.clear", Json{{"workspace", opt(c.workspace)}}, ok_box);
          },
          [&](Log& c) -> Result<Translation> {
            return tr("log.append",
                      Json{{"message", join(c.message)},
                           {"level", c.level},
                           {"source", opt(c.source)},
                           {"workspace", opt(c.workspace)}},
                      ok_box);
          },
          [&](ListLog& c) -> Result<Translation> {
            return tr("log.list", Json{{"workspace", opt(c.workspace)}, {"limit", opt(c.limit)}}, print_log_entries);
          },
          [&](ClearLog&) -> Result<Translation> { return tr("log.clear", empty(), ok_box); },
          [&](Browser& c) -> Result<Translation> { return build_browser(std::move(c.browser)); },
          [&](Ping&) -> Result<Translation> { return tr("system.ping", empty(), print_pong); },
          // Carried out by start-up or by the driver, never translated.
          [&](auto&) -> Result<Translation> {
            std::fputs("internal error: entered unreachable code: handled before build\n", stderr);
            std::abort();
          },
      },
      cmd);
}

}  // namespace tarn::commands

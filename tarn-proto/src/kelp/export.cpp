/*
 * Turns a parsed kelp export into workspaces with their pane trees, tabs and resumable agents.
 * from_kelp_export walks the windows, and workspace collects pointers to its panels into a
 * WorkspaceContext that layout passes down as pane and split build the tree. A field that is
 * missing or of the wrong type reads as null; the piece that needs it is dropped and its siblings
 * survive. Until the results are built, text is borrowed from the document, so the document must
 * stay unchanged during the call.
 */
#include "tarn_proto/kelp/export.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

namespace tarn_proto::kelp {
namespace {

using nlohmann::json;
using Path = std::initializer_list<std::string_view>;

// at returns references to this object, so it has to outlive every call; a null local to at would
// leave the caller with a dangling reference.
const json kNull;

// The value at a key path, or null when a key is missing or a parent is not
// an object.
const json& at(const json& v, Path path) {
  const json* cur = &v;
  for (std::string_view key : path) {
    if (!cur->is_object()) return kNull;
    auto it = cur->find(key);
    if (it == cur->end()) return kNull;
    cur = &*it;
  }
  return *cur;
}

// The pointer borrows from the document. An empty string still gives a non-null pointer, so
// callers that treat empty as missing use non_empty_text.
const std::string* text(const json& v, Path path) {
  const json& found = at(v, path);
  return found.is_string() ? &found.get_ref<const std::string&>() : nullptr;
}

const std::string* non_empty_text(const json& v, Path path) {
  const std::string* s = text(v, path);
  return s && !s->empty() ? s : nullptr;
}

bool text_is(const json& v, Path path, std::string_view want) {
  const std::string* s = text(v, path);
  return s && *s == want;
}

const json::array_t* array(const json& v, Path path) {
  const json& found = at(v, path);
  return found.is_array() ? &found.get_ref<const json::array_t&>() : nullptr;
}

// The string entries of an array, others skipped.
std::vector<std::string> texts(const json& v, Path path) {
  std::vector<std::string> out;
  if (const auto* a = array(v, path)) {
    for (const auto& e : *a) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

std::optional<std::string> copy(const std::string* s) {
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// ---------------------------------------------------------------- agents

bool valid_session_id(std::string_view id) {
  // Spelled-out ASCII ranges do not depend on the locale, and an empty id is refused because
  // all_of would accept it.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Launch arguments that would pick another session, continue the last one,
// or point at settings of the old launch: the resume sets its own session.
constexpr std::string_view kDropWithValue[] = {"-r", "--resume", "--session-id", "--settings", "--mcp-config"};
// These take no value, so the word after them is kept.
constexpr std::string_view kDropAlone[] = {"-c", "--continue"};

bool one_of(std::string_view arg, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), arg) != names.end();
}

bool joined_with_value(std::string_view arg) {
  return std::any_of(std::begin(kDropWithValue), std::end(kDropWithValue), [&](std::string_view name) {
    // The size test comes first so that the index stays in range. "--resume=abc" matches, but
    // "--resume-x" does not, because '-' follows the name.
    return arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=';
  });
}

// With {"claude", "--resume", "abc", "--model", "x", "-c"} this returns {"--model", "x"}.
std::vector<std::string> kept_arguments(std::vector<std::string> launch) {
  std::vector<std::string> kept;
  for (std::size_t i = 1; i < launch.size(); ++i) {  // the first is the program
    const std::string& arg = launch[i];
    if (one_of(arg, kDropWithValue)) {
      // Skips the value too. When the option is the last word, this only ends the loop.
      ++i;
    } else if (!one_of(arg, kDropAlone) && !joined_with_value(arg)) {
      kept.push_back(std::move(launch[i]));
    }
  }
  return kept;
}

void add_permission_mode(std::vector<std::string>& args, const json& source) {
  // A mode already among the kept arguments wins over the recorded one. The prefix test covers
  // both "--permission-mode plan" and "--permission-mode=plan".
  const bool already = std::any_of(args.begin(), args.end(), [](std::string_view a) {
    return a == "--dangerously-skip-permissions" || a.starts_with("--permission-mode");
  });
  if (already) return;
  const std::string* mode = text(source, {"permissionMode"});
  if (!mode || mode->empty() || *mode == "default") return;
  if (*mode == "bypassPermissions") {
    args.emplace_back("--dangerously-skip-permissions");
  } else {
    args.emplace_back("--permission-mode");
    args.push_back(*mode);
  }
}

// ---------------------------------------------------------------- tabs

const json* find_panel(const WorkspaceContext& ctx, const std::string& id) {
  // The first panel with the id wins when several share it.
  for (const json* panel : ctx.panels) {
    if (text_is(*panel, {"id"}, id)) return panel;
  }
  return nullptr;
}

// A terminal run by kelp inside our own tmux server is one of our terminals
// already.
bool runs_our_tmux(const std::vector<std::string>& args) {
  return std::adjacent_find(args.begin(), args.end(), [](const std::string& a, const std::string& b) {
           return a == "-L" && b == "tarn";
         }) != args.end();
}

std::optional<ImportTab> terminal_tab(const json& panel, std::optional<std::string> title,
                                      const WorkspaceContext& ctx) {
  // A remote host's directory is used only when kelp vouches for it; this
  // machine's current directory would mean nothing there.
  std::optional<std::string> cwd;
  if (ctx.remote) {
    const json& trusted = at(panel, {"directoryIsTrustedRemoteReport"});
    if (trusted.is_boolean() && trusted.get<bool>()) cwd = copy(text(panel, {"directory"}));
  } else {
    const std::string* dir = text(panel, {"directory"});
    // The workspace's directory stands in only when the panel has no directory text; an empty text
    // counts as present.
    cwd = copy(dir ? dir : ctx.current_directory);
  }

  const json& binding = at(panel, {"terminal", "resumeBinding"});
  const json& usable_binding = binding.is_object() ? binding : kNull;
  std::optional<std::string> command;
  // A tmux binding without a command text falls through to the agent lookup below. Its kind is not
  // "claude" there, so only the panel's own agent record can still supply an agent.
  if (text_is(usable_binding, {"kind"}, "tmux")) {
    if (runs_our_tmux(texts(usable_binding, {"launchCommand", "arguments"}))) return std::nullopt;
    command = copy(text(usable_binding, {"command"}));
  }

  std::optional<ImportAgent> found;
  // A tab gets a command or an agent, not both.
  if (!command) {
    const json& record = at(panel, {"terminal", "agent"});
    found = agent(usable_binding, record.is_object() ? record : kNull);
  }
  return ImportTab{"terminal", std::move(title), std::move(cwd), std::nullopt, std::move(command), std::move(found)};
}

// Gives no tab for an unknown id, a missing or unsupported type, or a terminal that is already
// ours. pane skips such entries and keeps the rest.
std::optional<ImportTab> make_tab(const std::string& id, const WorkspaceContext& ctx) {
  const json* panel = find_panel(ctx, id);
  if (!panel) return std::nullopt;
  auto title = copy(non_empty_text(*panel, {"title"}));
  const std::string* type = text(*panel, {"type"});
  if (!type) return std::nullopt;
  if (*type == "browser") {
    // A browser tab is made even when it has no URL text; the URL is then left unset.
    return ImportTab{"browser", std::move(title), std::nullopt, copy(text(*panel, {"browser", "urlString"})),
                     std::nullopt, std::nullopt};
  }
  if (*type == "terminal") return terminal_tab(*panel, std::move(title), ctx);
  return std::nullopt;
}

// ---------------------------------------------------------------- layout

std::optional<ImportLayout> pane(const json& node, const WorkspaceContext& ctx) {
  const auto* ids = array(node, {"pane", "panelIds"});
  if (!ids) return std::nullopt;
  const std::string* selected_id = text(node, {"pane", "selectedPanelId"});
  ImportLayout::Pane out;
  bool selected_found = false;
  for (const auto& entry : *ids) {
    if (!entry.is_string()) continue;
    const auto& id = entry.get_ref<const std::string&>();
    // The focus belongs to the pane that lists the panel, even when the
    // panel makes no tab here.
    if (ctx.focused_panel && *ctx.focused_panel == id && find_panel(ctx, id)) out.focused = true;
    auto tab = make_tab(id, ctx);
    if (!tab) continue;
    if (!selected_found && selected_id && *selected_id == id) {
      // Taken before the push, so this is the index among the tabs made, not among the listed ids.
      // With ids a, b, c where a makes no tab and c is selected, b takes 0 and selected becomes 1.
      // If the selected panel makes no tab, the default stays.
      out.selected = out.tabs.size();
      selected_found = true;
    }
    out.tabs.push_back(std::move(*tab));
  }
  // A pane without tabs disappears, along with any focus noted above, and split then gives its
  // place to the sibling.
  if (out.tabs.empty()) return std::nullopt;
  return out;
}

float split_ratio(const json& node) {
  const json& position = at(node, {"split", "dividerPosition"});
  double ratio = position.is_number() ? position.get<double>() : 0.5;
  // NaN fails both range tests below, so it would otherwise be returned as the ratio.
  if (std::isnan(ratio)) ratio = 0.5;  // only a value built in code can hold one
  // Clamped before narrowing: the same result as narrowing first, without
  // narrowing a value beyond the 32-bit range.
  constexpr float kMin = 0.05f, kMax = 0.95f;
  // A position of -3 gives 0.05 and one of 1.7 gives 0.95, so neither side of a split shrinks to
  // nothing.
  if (ratio < kMin) return kMin;
  if (ratio > kMax) return kMax;
  return static_cast<float>(ratio);
}

std::optional<ImportLayout> split(const json& node, const WorkspaceContext& ctx) {
  auto first = layout(at(node, {"split", "first"}), ctx);
  auto second = layout(at(node, {"split", "second"}), ctx);
  // A split with one empty side collapses into the other side, and its direction and ratio are
  // dropped. With both sides empty, this returns the empty second.
  if (!first) return second;
  if (!second) return first;
  // A missing or unknown orientation counts as horizontal.
  const auto direction =
      text_is(node, {"split", "orientation"}, "vertical") ? SplitDirection::Vertical : SplitDirection::Horizontal;
  return ImportLayout::Split{direction, split_ratio(node), std::move(*first), std::move(*second)};
}

// ---------------------------------------------------------------- workspaces

struct Group {
  // Both pointers are non-null, since from_kelp_export adds a group only when it has both texts;
  // workspace dereferences them unchecked.
  const std::string* anchor;
  const std::string* name;
};

std::optional<KelpWorkspace> workspace(const json& ws, const std::vector<Group>& groups) {
  const std::string* id = text(ws, {"workspaceId"});
  if (!id) return std::nullopt;
  const std::string* remote = text(ws, {"remote", "destination"});

  const std::string* title = non_empty_text(ws, {"customTitle"});
  // The custom title comes first, then the process title, then the fixed "workspace" below. An
  // empty title counts as missing.
  if (!title) title = non_empty_text(ws, {"processTitle"});

  std::optional<std::string> folder;
  // Only a workspace whose own id is a group's anchor gets the folder name; the first such group
  // wins.
  auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return *g.anchor == *id; });
  if (group != groups.end()) folder = *group->name;

  WorkspaceContext ctx;
  if (const auto* panels = array(ws, {"panels"})) {
    // These pointers stay valid because the panel array is not changed while the layout is built.
    for (const auto& panel : *panels) ctx.panels.push_back(&panel);
  }
  ctx.focused_panel = text(ws, {"focusedPanelId"});
  ctx.current_directory = text(ws, {"currentDirectory"});
  ctx.remote = remote != nullptr;

  auto built = layout(at(ws, {"layout"}), ctx);
  // A workspace whose layout yields no tab is left out altogether.
  if (!built) return std::nullopt;
  return KelpWorkspace{*id, title ? *title : "workspace", std::move(folder), std::move(*built), copy(remote)};
}

}  // namespace

std::optional<ImportAgent> agent(const json& binding, const json& record) {
  const json* source = nullptr;
  const std::string* id = nullptr;
  // The binding takes precedence over the record. Once it says "claude", the record is not
  // consulted, even if the binding's id is missing or invalid. Arguments and permission mode come
  // from the same source as the id, so two sessions are not mixed.
  if (text_is(binding, {"kind"}, "claude")) {
    source = &binding;
    id = text(binding, {"checkpointId"});
  } else if (text_is(record, {"kind"}, "claude")) {
    source = &record;
    id = text(record, {"sessionId"});
  } else {
    return std::nullopt;
  }
  if (!id || !valid_session_id(*id)) return std::nullopt;
  auto args = kept_arguments(texts(*source, {"launchCommand", "arguments"}));
  // Has to follow the filtering, because it looks for a mode among the arguments that were kept.
  add_permission_mode(args, *source);
  return ImportAgent{"claude", *id, std::move(args)};
}

// Recurses through split for nested nodes. A missing child arrives as null, has no type, and so
// gives no layout.
std::optional<ImportLayout> layout(const json& node, const WorkspaceContext& ctx) {
  const std::string* type = text(node, {"type"});
  if (!type) return std::nullopt;
  if (*type == "pane") return pane(node, ctx);
  if (*type == "split") return split(node, ctx);
  return std::nullopt;
}

std::vector<KelpWorkspace> from_kelp_export(const json& doc) {
  std::vector<KelpWorkspace> out;
  const auto* windows = array(doc, {"windows"});
  if (!windows) return out;
  for (const auto& window : *windows) {
    // Rebuilt for each window, so an anchor matches only workspaces of its own window.
    std::vector<Group> groups;
    if (const auto* list = array(window, {"tabManager", "workspaceGroups"})) {
      for (const auto& g : *list) {
        const std::string* anchor = text(g, {"anchorWorkspaceId"});
        const std::string* name = text(g, {"name"});
        if (anchor && name) groups.push_back({anchor, name});
      }
    }
    const auto* workspaces = array(window, {"tabManager", "workspaces"});
    if (!workspaces) continue;
    for (const auto& ws : *workspaces) {
      // A rejected workspace does not stop the others, and the results keep the document's order.
      if (auto w = workspace(ws, groups)) out.push_back(std::move(*w));
    }
  }
  return out;
}

}  // namespace tarn_proto::kelp

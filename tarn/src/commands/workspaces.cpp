// The workspace family: folders, workspaces, the tree and identify.

#include <algorithm>
#include <charconv>

#include "commands/family.hpp"
#include "tarn_proto/json.hpp"

namespace tarn::commands {

namespace {

using namespace cli::cmd;
using cli::grammar::Def;
using cli::grammar::kKelpClose;
using read::list;
using read::member;
using read::raw_text;
using read::text;
using read::text_of;
using tarn_proto::fail;

// Shortest plain decimal text that reads back to the same double: 0.5, 1.
std::string plain_decimal(double v) {
  // Fixed notation never shortens with an exponent, so the buffer must hold about 309 digits for
  // the largest double and a little over 320 decimals for the smallest. 400 covers both with the
  // sign, which is why r.ec is not consulted.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Carried out directly instead of being translated, because focusing takes a second request that
// needs the workspace named in the first one's reply.
Result<void> new_workspace(NewWorkspace& c, bool json, const Io& io) {
  // Settled before anything is sent, so a failure here leaves no new workspace behind.
  auto cwd = caller_directory(c.cwd);
  if (!cwd) return fail(std::move(cwd.error()));
  auto made =
      io.call("workspace.new",
              Json{{"name", opt(c.name)}, {"cwd", opt(*cwd)}, {"command", opt(c.command)}, {"folder", opt(c.folder)}});
  if (!made) return fail(std::move(made.error()));
  // The reply's shape is checked before it is indexed. If it names no workspace as a string, the
  // selection is skipped and the reply is still printed.
  if (c.focus.value_or(false) && made->is_object() && made->contains("workspace") && (*made)["workspace"].is_string()) {
    auto selected = io.call("workspace.select", Json{{"workspace", (*made)["workspace"]}});
    // The workspace already exists at this point: the command reports the failed selection, and
    // the creation is neither undone nor printed.
    if (!selected) return fail(std::move(selected.error()));
  }
  std::string out;
  // Prints the reply of workspace.new; that of workspace.select is used only for its error.
  print_json_or(*made, json, out);
  io.write_out(out);
  return {};
}

// The workspace that `tree --workspace` names, found the way the daemon
// finds every workspace target: its id, its number, else its exact title.
Result<std::string> filtered_workspace(const Json& tree, const std::string& name) {
  std::vector<std::pair<std::string, std::string>> known;  // id, title
  if (tree.is_object() && tree.contains("workspaces") && tree["workspaces"].is_array()) {
    for (const Json& w : tree["workspaces"]) {
      // Entries without a string id are passed over, since the id is what this function returns.
      // The contains checks come before each lookup because indexing a const object needs the key
      // to exist.
      if (!w.is_object() || !w.contains("id") || !w["id"].is_string()) continue;
      // The conditional yields a temporary copy, and binding it to a const reference keeps it
      // alive to the end of the loop body.
      const Json& title = w.contains("title") ? w["title"] : Json();
      known.emplace_back(w["id"].get<std::string>(), title.is_string() ? title.get<std::string>() : std::string());
    }
  }
  const auto has_id = [&](const std::string& id) {
    return std::ranges::any_of(known, [&](const auto& k) { return k.first == id; });
  };
  // An exact id comes first, so a workspace whose title happens to equal another one's id cannot
  // shadow it.
  if (has_id(name)) return name;
  const bool digits = !name.empty() && std::ranges::all_of(name, [](char ch) { return ch >= '0' && ch <= '9'; });
  // "3" finds the id "workspace:3". When no such id exists, the digits fall through and are tried
  // as a title, so a workspace titled "2024" can still be named.
  if (digits && has_id("workspace:" + name)) return "workspace:" + name;
  std::vector<std::string> titled;
  for (const auto& [id, title] : known)
    if (title == name) titled.push_back(id);
  if (titled.empty()) return fail("workspace " + name + " not found");
  // Titles need not be unique. Rather than pick one, this fails and offers the first match's id as
  // an example of an unambiguous name.
  if (titled.size() > 1) {
    return fail(std::to_string(titled.size()) + " workspaces are named " + tarn_proto::json::quote_debug(name) +
                "; use a ref like " + titled.front());
  }
  return titled.front();
}

// Needs c.workspace to be set, as it is dereferenced unchecked; the run handler of the tree row
// makes sure of that.
Result<void> tree(Tree& c, bool json, const Io& io) {
  auto result = io.call("system.tree", Json::object());
  if (!result) return fail(std::move(result.error()));
  // The name is resolved against the same reply that is printed below, so the id found is sure to
  // be in it and no second request is needed.
  auto id = filtered_workspace(*result, *c.workspace);
  if (!id) return fail(std::move(id.error()));
  return print_with(io, print_tree(std::move(*id)), *result, json);
}

}  // namespace

void print_workspace_ref(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  // Plain output is the bare reference on a line of its own; the JSON form prints the whole
  // result.
  out += text(result, "workspace");
  out += '\n';
}

void print_workspaces(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  for (const Json& w : list(result, "workspaces")) {
    // One line per workspace with tabs between id, title, agent and pill count. A "?" fills in for
    // a missing field so the columns keep their places.
    out += text(w, "id", "?") + '\t' + text(w, "title", "?") + '\t' + text(w, "agent", "?") + '\t';
    out += std::to_string(list(w, "status_pills").size()) + " pill(s)\n";
  }
}

// Walks the split tree depth first, one line per node, indented by depth spaces. Children are
// printed two deeper, first before second. A node that is neither a split nor a pane prints
// nothing and ends its branch.
void print_layout(const Json& workspace, const Json& node, std::size_t depth, std::string& out) {
  const std::string indent(depth, ' ');
  const std::string type = raw_text(node, "type");
  if (type == "split") {
    const Json& r = member(node, "ratio");
    // A split without a numeric ratio is shown as an even one, "ratio=0.5".
    const double ratio = r.is_number() ? r.get<double>() : 0.5;
    out += indent + "split " + text(node, "direction", "?") + " ratio=" + plain_decimal(ratio) + '\n';
    print_layout(workspace, member(node, "first"), depth + 2, out);
    print_layout(workspace, member(node, "second"), depth + 2, out);
  } else if (type == "pane") {
    // The id is kept raw for the comparisons below and goes through visible() only when printed;
    // comparing the printed form could miss a match.
    const std::string pane = raw_text(node, "pane", "?");
    out += indent + "pane " + visible(pane);
    if (const std::string* f = text_of(workspace, "focused_pane"); f != nullptr && *f == pane) out += " [focused]";
    out += '\n';
    // The layout node holds only the pane's id. Its surfaces are in the workspace's own "panes"
    // list, so the pane is looked up there; if it is absent, only the pane line appears. The
    // search stops at the first match.
    for (const Json& p : list(workspace, "panes")) {
      const std::string* id = text_of(p, "id");
      if (id == nullptr || *id != pane) continue;
      const std::string* active = text_of(p, "active_surface");
      for (const Json& s : list(p, "surfaces")) {
        const std::string sid = text(s, "id", "?");
        out += indent + "  surface " + sid + " \"" + text(s, "title") + '"';
        if (const std::string* url = text_of(s, "url")) out += " <" + visible(*url) + '>';
        // Matches only a surface whose id is a real text, not the "?" stand-in.
        if (const std::string* real = text_of(s, "id"); active != nullptr && real != nullptr && *active == *real)
          out += " [selected]";
        out += '\n';
      }
      break;
    }
  }
}

// The filter is compared with ids alone, so titles and numbers must be resolved beforehand, as
// tree() does with filtered_workspace. An id that matches nothing gives an empty list, not an
// error.
Printer print_tree(std::optional<std::string> workspace) {
  // The closure owns the filter, so it can outlive the command it was taken from.
  return [filter = std::move(workspace)](const Json& result, bool json, std::string& out) {
    // Works on a copy because the result is const while the filter below moves entries out.
    Json tree = result;
    if (tree.is_null()) tree = Json::object();
    // Makes sure the key exists, so JSON output of an object has "workspaces" even when the reply
    // had none; a null result becomes an object just above for the same reason.
    if (tree.is_object() && !tree.contains("workspaces")) tree["workspaces"] = nullptr;
    if (filter && tree.is_object() && tree["workspaces"].is_array()) {
      Json kept = Json::array();
      for (Json& w : tree["workspaces"]) {
        if (const std::string* id = text_of(w, "id"); id != nullptr && *id == *filter) kept.push_back(std::move(w));
      }
      tree["workspaces"] = std::move(kept);
    }
    // Comes after the filter, so JSON and plain output show the same workspaces.
    if (json) return print_json(tree, out);
    out += "host " + text(tree, "host", "?") + '\n';
    const std::string selected = raw_text(tree, "selected_workspace");
    for (const Json& w : list(tree, "workspaces")) {
      const std::string* id = text_of(w, "id");
      // A star marks the selected workspace and a space the others, which keeps the ids aligned.
      // The null check stops an entry without an id from ever being marked.
      out += (id != nullptr && *id == selected) ? '*' : ' ';
      out += ' ' + text(w, "id", "?") + " \"" + text(w, "title", "?") + "\" [" + text(w, "agent", "none") +
             "] cwd=" + text(w, "cwd") + '\n';
      print_layout(w, member(w, "layout"), 2, out);
    }
  };
}

namespace {

using T = Rows<cli::Cmd>;

// Each row ties a command's grammar to its handler. T::add takes a translation into one request,
// T::add_run a function that does its own calls, and the tree row gives both. The first template
// argument of Def is the command type the handler receives.
constexpr Row<cli::Cmd> kWorkspaces[] = {
    T::add(
        Def<NewFolder>("new-folder", "Create a sidebar folder")
            .pos<&NewFolder::name>("NAME", {.required = true})
            .opt<&NewFolder::parent>("--parent", {.help = "Nest the folder inside this one, instead of the top level"}),
        [](NewFolder& c) -> Result<Translation> {
          return tr("folder.new", Json{{"name", c.name}, {"parent", opt(c.parent)}}, refs({"folder"}));
        }),
    T::add(Def<MoveFolder>("move-folder", "Move a folder into another one, or to the top level")
               .pos<&MoveFolder::folder>("FOLDER")
               .opt<&MoveFolder::parent>("--parent",
                                         {.help = "Put the folder inside this one; omit to move it to the top level"})
               .opt<&MoveFolder::index>("--index", {.help = "Slot among that parent's folders (default: last)"}),
           [](MoveFolder& c) -> Result<Translation> {
             // Unset fields are sent as null here: a null parent stands for the top level and a
             // null index for the last slot, as the help texts promise.
             return tr("folder.move",
                       Json{{"folder", opt(c.folder)}, {"parent", opt(c.parent)}, {"index", opt(c.index)}}, ok_box);
           }),
    T::add_run(
        Def<NewWorkspace>("new-workspace", "Create a workspace with one terminal")
            .opt<&NewWorkspace::name>("--name", {.help = "Title (default: the command's name, else \"workspace N\")"})
            .opt<&NewWorkspace::cwd>("--cwd", {.help = "Working directory"})
            .opt<&NewWorkspace::command>("--command", {.help = "Command to run instead of a shell"})
            .opt<&NewWorkspace::folder>("--folder", {.help = "Folder to put it in", .aliases = "group"})
            .opt<&NewWorkspace::focus>("--focus", {.help = "Select the new workspace (default: false)"}),
        fn<new_workspace>),
    T::add(Def<RenameWorkspace>("rename-workspace", "Rename a workspace: rename-workspace [--workspace W] [--] <title>")
               .alias("rename-window")
               .pos<&RenameWorkspace::title>("TITLE", {.help = "The new title (every word, joined)", .required = true})
               .opt<&RenameWorkspace::workspace>("--workspace"),
           [](RenameWorkspace& c) -> Result<Translation> {
             // The title arrives as separate words and is joined with single spaces, so it needs
             // no quoting unless the spacing inside it matters.
             return tr("workspace.rename", Json{{"title", join(c.title)}, {"workspace", opt(c.workspace)}},
                       refs({"workspace"}));
           }),
    T::add(
        Def<CloseWorkspace>("close-workspace", "Close a workspace and its terminals")
            .pos<&CloseWorkspace::target>("WORKSPACE")
            .opt<&CloseWorkspace::workspace>("--workspace")
            .opt<&CloseWorkspace::force>("--force", {.help = kKelpClose}),
        [](CloseWorkspace& c) -> Result<Translation> {
          // With no workspace given, the request still goes out with a null and the answer is left
          // to the daemon; select-workspace and reorder-workspace refuse that case themselves.
          return tr("workspace.close", Json{{"workspace", opt(first_of(c.workspace, c.target))}}, refs({"workspace"}));
        }),
    T::add(Def<SelectWorkspace>("select-workspace", "Select a workspace (reads its notifications)")
               .pos<&SelectWorkspace::target>("WORKSPACE")
               .opt<&SelectWorkspace::workspace>("--workspace"),
           [](SelectWorkspace& c) -> Result<Translation> {
             const auto& w = first_of(c.workspace, c.target);
             // Stops here, before any request is sent.
             if (!w) return fail("select-workspace requires --workspace <ref>");
             return tr("workspace.select", Json{{"workspace", *w}}, refs({"workspace"}));
           }),
    T::add(
        Def<ReorderWorkspace>("reorder-workspace", "Move a workspace in the sidebar")
            .pos<&ReorderWorkspace::target>("WORKSPACE")
            .opt<&ReorderWorkspace::workspace>("--workspace")
            .opt<&ReorderWorkspace::folder>("--folder",
                                            {.help = "Put it in this folder (with --index; default: the top level)"})
            .opt<&ReorderWorkspace::index>("--index", {.help = "Slot in the workspace list"})
            .opt<&ReorderWorkspace::before>("--before", {.help = "Place it before this workspace (joining its folder)",
                                                         .aliases = "before-workspace"})
            .opt<&ReorderWorkspace::after>("--after", {.help = "Place it after this workspace (joining its folder)",
                                                       .aliases = "after-workspace"}),
        [](ReorderWorkspace& c) -> Result<Translation> {
          const auto& w = first_of(c.workspace, c.target);
          if (!w) return fail("reorder-workspace requires --workspace <ref>");
          return tr("workspace.move",
                    compact(Json{{"workspace", *w},
                                 {"folder", opt(c.folder)},
                                 {"index", opt(c.index)},
                                 {"before", opt(c.before)},
                                 {"after", opt(c.after)}}),
                    refs({"workspace"}));
        }),
    T::add(
        Def<ListWorkspaces>("list-workspaces", "List workspaces"),
        [](ListWorkspaces&) -> Result<Translation> { return tr("workspace.list", Json::object(), print_workspaces); }),
    T::add(Def<CurrentWorkspace>("current-workspace", "Print the caller's workspace, else the selected one"),
           [](CurrentWorkspace&) -> Result<Translation> {
             return tr("workspace.current", Json::object(), print_workspace_ref);
           }),
    T::add(
        Def<Tree>("tree", "Print workspaces, panes and surfaces")
            .opt<&Tree::workspace>("--workspace", {.help = "Show only this workspace"}),
        [](Tree& c) -> Result<Translation> {
          // The request itself carries no filter: the daemon returns the whole tree and the
          // printer narrows it.
          return tr("system.tree", Json::object(), print_tree(std::move(c.workspace)));
        },
        [](Tree& c, bool json, const Io& io) -> Result<void> {
          // Without a name one plain request is enough, and build() gets its own copy of the
          // command. With a name, tree() takes over, since a title or number has to be turned into
          // an id before the printer can match it.
          if (!c.workspace) return request(build(c), json, io);
          return tree(c, json, io);
        }),
    T::add(Def<Identify>("identify", "Print the caller's workspace, pane and surface").target<&Identify::target>(),
           [](Identify& c) -> Result<Translation> {
             return tr("system.identify", target(c.target), refs({"workspace", "pane", "surface"}));
           }),
};

}  // namespace

// The table is passed as a template argument, which works because kWorkspaces has static storage;
// it therefore also outlives the pointers the registry keeps into it.
void add_workspaces(Registry& r) { add_rows<kWorkspaces>(r); }

}  // namespace tarn::commands

// The import command: the export, the workspaces it selects, each rebuilt
// and (with --move) handed over, and what is printed about them.

#include "tarn/import/import.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tarn/client/client.hpp"
#include "tarn/commands/commands.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_proto/kelp/export.hpp"

namespace tarn::import {

using tarn_proto::Result;
using tarn_proto::kelp::KelpWorkspace;
using Json = nlohmann::json;

namespace {

constexpr auto kAgentsGoneLimit = std::chrono::seconds(20);

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The entries of one of the daemon's lists about the workspace it built
// (tabs it left out, pages that could not load): those with a message,
// with their text members only.
Json notes_in(const Json& built, const char* key) {
  Json out = Json::array();
  if (!built.is_object()) return out;
  auto list = built.find(key);
  if (list == built.end() || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (!entry.is_object() || !entry.contains("message") || !entry["message"].is_string()) continue;
    Json kept = Json::object();
    for (const auto& [name, value] : entry.items())
      if (value.is_string()) kept[name] = value;
    out.push_back(std::move(kept));
  }
  return out;
}

// Their messages joined by "; ", empty for none.
std::string notes_of(const Outcome& o) {
  std::string out;
  for (const Json* list : {&o.left_out, &o.not_loaded})
    for (const auto& entry : *list) out += (out.empty() ? "" : "; ") + entry["message"].get<std::string>();
  return out;
}

bool is_true(const Json& built, const char* key) {
  return built.is_object() && built.contains(key) && built[key].is_boolean() && built[key].get<bool>();
}

}  // namespace

Json to_json(const Outcome& o) {
  Json j = {{"title", o.title},   {"host", o.host}, {"status", o.status},
            {"tabs", o.tabs},     {"agents", o.agents}, {"agents_resumed", o.agents_resumed}};
  if (o.reason) j["reason"] = *o.reason;
  if (o.workspace) j["workspace"] = *o.workspace;
  if (!o.left_out.empty()) j["left_out"] = o.left_out;
  if (!o.not_loaded.empty()) j["not_loaded"] = o.not_loaded;
  if (o.not_saved) j["not_saved"] = *o.not_saved;
  return j;
}

std::string outcome_lines(const Outcome& o) {
  using commands::visible;
  std::string claude;
  if (o.agents > 0) {
    if (o.status == "moved") {
      claude = ", " + std::to_string(o.agents_resumed) + "/" + std::to_string(o.agents) + " Claude resumed";
    } else {
      claude = ", " + std::to_string(o.agents) + " Claude";
    }
  }
  std::string detail;
  if (o.status == "planned" || o.status == "copied" || o.status == "moved")
    detail = visible(o.workspace.value_or("")) + " " + std::to_string(o.tabs) + " tab(s)" + claude;
  std::string status = o.status;
  if (status.size() < 8) status.append(8 - status.size(), ' ');
  // Titles, hosts and reasons come from kelp's export and from other hosts:
  // shown, never obeyed by the terminal.
  std::string line = status + " " + visible(o.title);
  if (o.host != kThisMac) line += " on " + visible(o.host);
  line += "  " + detail + "\n";
  if (o.reason) line += "         " + visible(*o.reason) + "\n";
  return line;
}

void print_outcome(const Outcome& o) { write_out(outcome_lines(o)); }

std::string summary_line(const std::vector<Outcome>& outcomes, bool dry_run) {
  std::size_t moved = 0, copied = 0, skipped = 0;
  for (const auto& o : outcomes) {
    moved += o.status == "moved";
    copied += o.status == "copied";
    skipped += o.status == "skipped";
  }
  return "\n" + std::to_string(moved) + " moved, " + std::to_string(copied) + " copied, " + std::to_string(skipped) +
         " skipped" + (dry_run ? " (dry run: nothing changed)" : "") + "\n";
}

Outcome import_one(const Opts& opts, const std::string& socket, const std::optional<std::string>& own_workspace,
                   HostCache& hosts, const KelpWorkspace& ws) {
  const auto tabs = ws.layout.tabs();
  std::vector<std::string> ids;
  for (const auto* tab : tabs)
    if (tab->agent) ids.push_back(tab->agent->id);

  Outcome o;
  o.title = ws.title;
  o.host = ws.remote ? *ws.remote : std::string(kThisMac);
  o.status = "skipped";
  o.tabs = tabs.size();
  o.agents = ids.size();

  if (ws.remote) {
    // A host ssh would read as an option runs a local command of the
    // export's choosing; it never reaches ssh.
    if (auto why = refused_host(*ws.remote)) {
      o.reason = "not reaching this host over ssh: " + *why;
      return o;
    }
    auto cached = hosts.find(*ws.remote);
    if (cached == hosts.end()) cached = hosts.emplace(*ws.remote, host_has_tarn(*ws.remote)).first;
    if (!cached->second) {
      o.reason = "tarn is not installed on " + *ws.remote + " (deploy/install-remote.sh " + *ws.remote + ")";
      return o;
    }
  }

  if (opts.move) {
    if (own_workspace && *own_workspace == ws.id) {
      o.reason = "this command is running in it; run the import from another workspace to move it";
      return o;
    }
    if (!opts.force && !ids.empty() && agent_running(ws.id)) {
      o.reason = "its Claude is working; run again when it is idle, or pass --force";
      return o;
    }
  }

  if (opts.dry_run) {
    o.status = "planned";
    return o;
  }

  tarn_proto::kelp::ImportWorkspace description{ws.title, ws.folder, ws.layout};
  // Named by kelp's id, a workspace is built once: a daemon that has it
  // from an earlier run (one it died before answering, say) answers with it.
  Json params = {{"workspace", tarn_proto::to_value(description)}, {"kelp_workspace", ws.id}};
  auto [built, daemon_failed, unanswered] = build_on(ws.remote, socket, params);
  if (!built) {
    o.reason = built.error().full();
    o.daemon_failed = daemon_failed;
    o.unanswered = unanswered;
    return o;
  }
  if (built->is_object())
    if (auto it = built->find("workspace"); it != built->end() && it->is_string()) o.workspace = it->get<std::string>();
  if (is_true(*built, "imported_before")) {
    // Its tabs are those it has now; kelp keeps it, since its terminals
    // may have been in use since: only a workspace built by this run is
    // handed over.
    if (auto it = built->find("surfaces"); it != built->end() && it->is_array()) o.tabs = it->size();
    o.status = "copied";
    o.reason = "already in tarn, from an earlier import: not made again";
    if (opts.move)
      *o.reason += "; kelp keeps it (to move it, close " + o.workspace.value_or("it") + " in tarn and run this again)";
    return o;
  }
  o.left_out = notes_in(*built, "left_out");
  o.not_loaded = notes_in(*built, "not_loaded");
  o.tabs -= std::min<std::uint64_t>(o.tabs, o.left_out.size());
  // Built, but not every tab as it was in kelp: said after anything else.
  const std::string notes = notes_of(o);
  auto with_notes = [&](std::optional<std::string> reason) -> std::optional<std::string> {
    if (notes.empty()) return reason;
    return reason ? *reason + "; " + notes : notes;
  };
  o.reason = with_notes(std::nullopt);
  // Live here but not on disk: it goes with the daemon, so kelp keeps its own.
  if ((o.not_saved = commands::not_saved(*built))) {
    o.status = "copied";
    o.reason = with_notes("live in tarn, but not saved: " + *o.not_saved + (opts.move ? "; left open in kelp" : ""));
    return o;
  }

  if (!opts.move) {
    o.status = "copied";
    return o;
  }

  if (auto closed = kelp({"close-workspace", "--workspace", ws.id, "--force"}); !closed) {
    o.status = "copied";
    o.reason = with_notes("built in tarn, but kelp did not close it: " + closed.error().full());
    return o;
  }
  o.status = "moved";
  if (!ids.empty() && !wait_agents_gone(ws.remote, ids, kAgentsGoneLimit)) {
    o.reason = with_notes("Claude was still running after kelp closed the workspace; not resumed");
    return o;
  }
  if (built->is_object()) {
    if (auto it = built->find("agents"); it != built->end() && it->is_array()) {
      for (const auto& agent : *it) {
        if (!agent.is_object()) continue;
        auto surface = agent.find("surface");
        auto command = agent.find("command");
        if (surface == agent.end() || !surface->is_string() || command == agent.end() || !command->is_string())
          continue;
        Json params = {{"surface", *surface}, {"text", command->get<std::string>() + "\n"}};
        if (call_on(ws.remote, socket, "term.send", params)) ++o.agents_resumed;
      }
    }
  }
  return o;
}

Result<void> run(Opts opts, const std::string& socket, bool json) {
  auto doc = read_export(opts.from);
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::vector<KelpWorkspace> all = tarn_proto::kelp::from_kelp_export(*doc);
  std::vector<KelpWorkspace> chosen;
  for (auto& ws : all) {
    bool wanted = opts.only.empty();
    for (const auto& o : opts.only) wanted = wanted || o == ws.id || o == ws.title;
    if (wanted) chosen.push_back(std::move(ws));
  }
  std::optional<std::string> own_workspace;
  if (const char* own = std::getenv("KELP_WORKSPACE_ID")) own_workspace = own;

  HostCache hosts;
  std::vector<Outcome> outcomes;
  std::optional<std::string> select;
  for (const auto& ws : chosen) {
    Outcome o = import_one(opts, socket, own_workspace, hosts, ws);
    if (!json) print_outcome(o);
    // Only a workspace of this machine can be shown here.
    if (!ws.remote && !select && (o.status == "copied" || o.status == "moved") && o.workspace) select = o.workspace;
    outcomes.push_back(std::move(o));
  }
  if (select) (void)tarn::call(socket, "workspace.select", Json{{"workspace", *select}});

  if (json) {
    Json list = Json::array();
    for (const auto& o : outcomes) list.push_back(to_json(o));
    write_out(commands::pretty_json(Json{{"workspaces", std::move(list)}}) + "\n");
  } else {
    write_out(summary_line(outcomes, opts.dry_run));
  }
  std::string failed, unanswered, unsaved;
  auto add = [](std::string& list, const std::string& title) {
    list += (list.empty() ? "" : ", ") + commands::visible(title);
  };
  for (const auto& o : outcomes) {
    if (o.daemon_failed) add(o.unanswered ? unanswered : failed, o.title);
    if (o.not_saved) add(unsaved, o.title);
  }
  std::string problems;
  auto also = [&](std::string text) { problems += (problems.empty() ? "" : "; ") + std::move(text); };
  if (!failed.empty()) also("the daemon did not build " + failed);
  if (!unanswered.empty()) also("the daemon stopped before answering for " + unanswered + ", which it may have whole");
  if (!failed.empty() || !unanswered.empty()) problems += " (see the reason given for each)";
  if (!unsaved.empty())
    also(unsaved +
         " live in tarn but not saved: the daemon keeps trying, and a stop or crash of it before a save "
         "works loses them (`tarn ping` tells when saving works again)");
  if (!problems.empty()) return tarn_proto::fail(std::move(problems));
  return {};
}

}  // namespace tarn::import

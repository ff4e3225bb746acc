#pragma once
// What a fault test compares after a daemon was killed or tmux died: the
// tree's shape as the daemon answers it and as its state file holds it, and
// the surfaces tmux's windows are tagged with.

#include "e2e_util.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>

namespace tarn::e2e {

// The tree's workspace titles with their tab counts, its folder names, and
// its terminal surfaces.
struct Shape {
  std::map<std::string, std::size_t> tabs;
  std::set<std::string> folders;
  std::multiset<std::string> terminals;
};

inline Shape shape_of(const nlohmann::json& tree) {
  Shape out;
  if (!tree.is_object()) return out;
  for (const auto& f : tree["folders"]) out.folders.insert(f["name"].get<std::string>());
  for (const auto& w : tree["workspaces"]) {
    std::size_t& n = out.tabs[w["title"].get<std::string>()];
    for (const auto& p : w["panes"])
      for (const auto& sf : p["surfaces"]) {
        ++n;
        if (sf["kind"] == "terminal") out.terminals.insert(sf["id"].get<std::string>());
      }
  }
  return out;
}
inline Shape live_shape(const Server& s) {
  return shape_of(nlohmann::json::parse(s.tarn({"--json", "tree"}).out, nullptr, false));
}
inline Shape saved_shape(const Server& s) {
  return shape_of(nlohmann::json::parse(slurp(s.state_dir() / "state.json"), nullptr, false));
}

// The surface tag of every tagged window of the daemon's tmux server; with
// `of_import`, only those an import still building made.
inline std::multiset<std::string> tagged_windows(const Server& s, bool of_import = false) {
  std::multiset<std::string> out;
  Outcome r = s.run_in_env(
      {"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "list-windows", "-a", "-F", "#{@tarn_surface} #{@tarn_import}"});
  for (const auto& line : lines(r.out)) {
    const auto blank = line.find(' ');
    if (blank == 0 || blank == std::string::npos) continue;
    if (!of_import || blank + 1 < line.size()) out.insert(line.substr(0, blank));
  }
  return out;
}

}  // namespace tarn::e2e

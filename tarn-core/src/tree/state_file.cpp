#include "tarn_core/tree/state_file.hpp"

#include "tarn_proto/codec.hpp"

#include <algorithm>
#include <atomic>

namespace tarn_core::tree {

namespace {

// The model as the file holds it while imports are being built: without
// their workspaces, and without a folder made for one of them while nothing
// else is in it. The rest (counters, resume records) stays as it is: the
// ids stay used, and a record whose surface is not in the file goes at the
// next start.
SessionState without_unfinished_imports(const SessionState& st) {
  TextSet building, made_folders;
  for (const auto& [n, imp] : st.imports) {
    if (imp.workspace) building.insert(*imp.workspace);
    if (imp.folder) made_folders.insert(*imp.folder);
  }
  SessionState out(st.host);
  for (const auto& ws : st.workspaces)
    if (!building.contains(ws.id)) out.workspaces.push_back(ws);
  for (const auto& f : st.folders) {
    if (made_folders.contains(f.id)) {
      const bool used =
          std::any_of(out.workspaces.begin(), out.workspaces.end(), [&](const auto& w) { return w.folder == f.id; }) ||
          std::any_of(st.folders.begin(), st.folders.end(), [&](const auto& g) { return g.parent == f.id; });
      if (!used) continue;
    }
    out.folders.push_back(f);
  }
  if (st.selected_workspace && !building.contains(*st.selected_workspace)) out.selected_workspace = st.selected_workspace;
  out.counters = st.counters;
  out.notifications = st.notifications;
  out.logs = st.logs;
  out.resume = st.resume;
  out.imported = st.imported;
  return out;
}

}  // namespace

std::string write_state_file(const SessionState& state) {
  if (!state.imports.empty()) return write_state_file(without_unfinished_imports(state));
  // The previous file's length, plus room to grow: a string left to double
  // its way up copies itself a dozen times, and past a few hundred KiB each
  // copy lands on fresh pages from the kernel, which cost more than the
  // writing itself. Shared by every daemon of the process; it is only a hint.
  static std::atomic<std::size_t> last_size{0};
  std::string out;
  const std::size_t hint = last_size.load(std::memory_order_relaxed);
  out.reserve(hint + hint / 8 + 256);
  tarn_proto::write_json(out, state);
  last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

tarn_proto::Result<SessionState> read_state_file(std::string_view text) {
  return tarn_proto::from_json<SessionState>(text);
}

}  // namespace tarn_core::tree

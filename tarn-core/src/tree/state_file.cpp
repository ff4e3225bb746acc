#include "tarn_core/tree/state_file.hpp"

#include "tarn_proto/codec.hpp"

#include <algorithm>
#include <atomic>

namespace tarn_core::tree {

namespace {

// "imported" as the file holds it: the notes that read as notes, and what
// was left out.
struct ImportedAsFound {
  std::optional<TextMap<ImportedFrom>> notes;
  std::vector<std::string> dropped;
  bool given = false;
};

// The state file as read: the model's own fields, strictly, and "imported"
// whatever it holds, as often as it is given.
struct StateFileAsRead : SessionState {
  ImportedAsFound imported_as_found;

  static constexpr std::string_view kName = SessionState::kName;
  static constexpr auto kFields = std::tuple_cat(
      SessionState::kFieldsBeforeImported,
      std::tuple{tarn_proto::field("imported", &StateFileAsRead::imported_as_found).or_default().repeatable()});
};

}  // namespace
}  // namespace tarn_core::tree

template <>
struct tarn_proto::json::Codec<tarn_core::tree::ImportedAsFound> {
  static bool read(Scanner& s, tarn_core::tree::ImportedAsFound& out) {
    // Text that is not JSON at all is the file's fault: it fails as before.
    Node value;
    if (!s.read_node(value)) return false;
    if (out.given) {
      out.notes.reset();
      out.dropped = {R"("imported": given twice)"};
      return true;
    }
    out.given = true;
    if (value.is(Node::Kind::Null)) return true;
    if (!value.is(Node::Kind::Object)) {
      out.dropped.push_back(R"("imported": )" + invalid_type(describe(value), "a map"));
      return true;
    }
    auto& notes = out.notes.emplace();
    tarn_core::tree::TextSet seen, twice;
    for (const auto& [key, entry] : value.entries) {
      const std::string what = R"("imported" entry )" + quote_debug(key) + ": ";
      if (!seen.insert(key).second) {
        if (twice.insert(key).second) {
          notes.erase(key);
          out.dropped.push_back(what + "given twice");
        }
        continue;
      }
      tarn_core::tree::ImportedFrom note;
      Failure failure;
      if (!Codec<tarn_core::tree::ImportedFrom>::read(entry, note, failure)) {
        out.dropped.push_back(what + failure.text);
        continue;
      }
      notes.emplace(key, std::move(note));
    }
    return true;
  }
};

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
  StateFileNotes notes;
  return read_state_file(text, notes);
}

tarn_proto::Result<SessionState> read_state_file(std::string_view text, StateFileNotes& notes) {
  auto read = tarn_proto::from_json<StateFileAsRead>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  SessionState state = std::move(static_cast<SessionState&>(*read));
  state.imported = std::move(read->imported_as_found.notes);
  notes.dropped = std::move(read->imported_as_found.dropped);
  notes.raised.clear();
  const Counters as_read = state.counters;
  state.observe_held_ids();
  const std::pair<const char*, std::uint64_t Counters::*> kinds[] = {
      {"folder", &Counters::folder},
      {"workspace", &Counters::workspace},
      {"pane", &Counters::pane},
      {"surface", &Counters::surface},
      {"notification", &Counters::notification},
  };
  for (const auto& [kind, counter] : kinds)
    if (state.counters.*counter != as_read.*counter)
      notes.raised.push_back(std::string(kind) + " from " + std::to_string(as_read.*counter) + " to " +
                             std::to_string(state.counters.*counter));
  return state;
}

}  // namespace tarn_core::tree

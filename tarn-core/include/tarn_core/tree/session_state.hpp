#pragma once
// The daemon's whole model: folders, workspaces with their panes, surfaces
// and layouts, notifications, the activity log, resume records, identifier
// counters and the terminal bindings.
//
// Pure data: nothing here performs I/O, reads a clock or waits, and nothing
// locks. The daemon owns one SessionState behind its tree lock and holds that
// lock around every call; pointers handed out by lookups are valid only while
// the lock is held and the model is unchanged. Lookups return the first match
// in list order (workspaces, then their panes, then tab order). Operations
// that fail report it through their result and leave the model unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarn_core/tree/layout.hpp"
#include "tarn_proto/notify.hpp"
#include "tarn_proto/tree.hpp"

namespace tarn_core::tree {

// Hash and equality that let the maps below be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

}  // namespace tarn_core::tree

// A TextMap reads and writes as any other map with text keys.
template <class V>
struct tarn_proto::json::Codec<tarn_core::tree::TextMap<V>> : MapCodec<tarn_core::tree::TextMap<V>> {};

namespace tarn_core::tree {

// The number used by the most recent identifier of each kind (0 before the first).
struct Counters {
  std::uint64_t folder = 0;
  std::uint64_t workspace = 0;
  std::uint64_t pane = 0;
  std::uint64_t surface = 0;
  std::uint64_t notification = 0;

  static constexpr std::string_view kName = "Counters";
  static constexpr auto kFields = std::tuple{
      tarn_proto::field("folder", &Counters::folder),
      tarn_proto::field("workspace", &Counters::workspace),
      tarn_proto::field("pane", &Counters::pane),
      tarn_proto::field("surface", &Counters::surface),
      tarn_proto::field("notification", &Counters::notification),
  };
  friend bool operator==(const Counters&, const Counters&) = default;
};

// A terminal surface's tmux window and pane, as tmux names them.
struct TermMeta {
  std::string window;
  std::string pane;
  friend bool operator==(const TermMeta&, const TermMeta&) = default;
};

// An agent's session that a recreated terminal can resume.
struct AgentSession {
  std::string agent;  // "claude", "codex"
  std::string id;

  static constexpr std::string_view kName = "AgentSession";
  static constexpr auto kFields = std::tuple{
      tarn_proto::field("agent", &AgentSession::agent),
      tarn_proto::field("id", &AgentSession::id),
  };
  friend bool operator==(const AgentSession&, const AgentSession&) = default;
};

// What a recreated terminal needs to resume its agent; persisted.
struct TermResume {
  std::optional<std::string> cwd;
  std::optional<AgentSession> agent;

  static constexpr std::string_view kName = "TermResume";
  static constexpr auto kFields = std::tuple{
      tarn_proto::field("cwd", &TermResume::cwd).omit_absent(),
      tarn_proto::field("agent", &TermResume::agent).omit_absent(),
  };
  friend bool operator==(const TermResume&, const TermResume&) = default;
};

// A git branch read for a directory (absent outside a repository) and when.
struct BranchCacheEntry {
  std::optional<std::string> branch;
  std::chrono::steady_clock::time_point read_at;
};

// What remove_surface took away: the surface id (when it existed) and the
// workspace that went with it because its layout became empty.
struct Removed {
  std::vector<std::string> surfaces;
  std::optional<std::string> workspace;
  friend bool operator==(const Removed&, const Removed&) = default;
};

enum class MoveError : std::uint8_t {
  SurfaceNotFound,
  PaneNotFound,
  DifferentWorkspaces,
  OnlySurface,
  // The pane to be split already lies tarn_proto::kMaxSplitDepth splits deep.
  TooDeep,
};

enum class FolderMove : std::uint8_t { FolderNotFound, ParentNotFound, Cycle, Moved };

struct PaneLocation {
  std::size_t workspace = 0;  // position in SessionState::workspaces
  std::size_t pane = 0;       // position in that workspace's panes
  friend bool operator==(const PaneLocation&, const PaneLocation&) = default;
};

// Where transfer_surface put the surface, and the workspace it emptied, if any.
struct Transferred {
  std::string pane;
  std::optional<std::string> removed_workspace;
  friend bool operator==(const Transferred&, const Transferred&) = default;
};

struct NewWorkspace {
  std::string workspace;
  std::string pane;
  friend bool operator==(const NewWorkspace&, const NewWorkspace&) = default;
};

// What a workspace of a single pane is made of.
struct OnePaneWorkspace {
  std::string id;
  std::string title;
  std::optional<std::string> folder;
  std::string cwd;
  std::string pane;
  tarn_proto::Surface surface;
};

// A workspace whose whole layout is one focused pane showing `surface` as
// its only and active tab; every other field has its default. Every new
// workspace that starts with one surface is built here, so they all look
// alike in the tree and in the state file.
tarn_proto::Workspace one_pane_workspace(OnePaneWorkspace parts);

inline constexpr std::size_t kMaxLogEntries = 2000;

// An import still building its workspace ("workspace.import"). Held in
// memory only: the state file leaves out a workspace while it is being
// built, and the folder made for it while nothing else is in it, so a
// daemon that stops halfway never comes back with half an import; the
// windows of the terminals it made are tagged, so that such a daemon's next
// start closes them; and what came into the workspace from elsewhere is
// known, so that taking the import back gives it back.
struct ImportInProgress {
  std::optional<std::string> workspace;  // once it is made
  std::optional<std::string> folder;     // made for it, not one that was there
  TextSet made;                          // the surfaces the import made
  TextMap<std::string> arrived;          // moved in from elsewhere -> the workspace it came from
  std::optional<std::string> kelp;       // kelp's id of the workspace it copies, when given
};

// Where an imported workspace came from; persisted, so that importing the
// same workspace again finds it there, also after a daemon that died
// before its importer had the answer.
struct ImportedFrom {
  std::string kelp;  // kelp's workspace id

  static constexpr std::string_view kName = "ImportedFrom";
  static constexpr auto kFields = std::tuple{
      tarn_proto::field("kelp", &ImportedFrom::kelp),
  };
  friend bool operator==(const ImportedFrom&, const ImportedFrom&) = default;
};

struct SessionState {
  SessionState() = default;
  explicit SessionState(std::string host_name) : host(std::move(host_name)) {}

  // Persisted, in the state file's order.
  std::string host;
  std::vector<tarn_proto::Folder> folders;
  std::vector<tarn_proto::Workspace> workspaces;
  std::optional<std::string> selected_workspace;
  Counters counters;
  std::vector<tarn_proto::Notification> notifications;  // oldest first
  std::vector<tarn_proto::LogEntry> logs;               // oldest first, at most kMaxLogEntries
  TextMap<TermResume> resume;                           // by surface id
  // By workspace id, for the workspaces an import made whole; absent (and
  // left out of the file) while there are none, so that the file of a
  // daemon that never imported stays as it was.
  std::optional<TextMap<ImportedFrom>> imported;

  // The state file: the persisted fields above, and nothing else. Its
  // reader (state_file.hpp) takes the fields before "imported" from here
  // and reads "imported" on terms of its own.
  static constexpr std::string_view kName = "SessionState";
  static constexpr auto kFieldsBeforeImported = std::tuple{
      tarn_proto::field("host", &SessionState::host),
      tarn_proto::field("folders", &SessionState::folders).or_default(),
      tarn_proto::field("workspaces", &SessionState::workspaces),
      tarn_proto::field("selected_workspace", &SessionState::selected_workspace),
      tarn_proto::field("counters", &SessionState::counters).or_default(),
      tarn_proto::field("notifications", &SessionState::notifications).or_default(),
      tarn_proto::field("logs", &SessionState::logs).or_default(),
      tarn_proto::field("resume", &SessionState::resume).or_default(),
  };
  static constexpr auto kFields = std::tuple_cat(
      kFieldsBeforeImported,
      std::tuple{tarn_proto::field("imported", &SessionState::imported).or_default().omit_absent()});

  // In memory only; empty after every start.
  TextMap<TermMeta> terms;                // by surface id
  TextMap<std::string> term_by_window;    // window id -> surface id
  TextMap<std::string> term_by_pane;      // tmux pane id -> surface id
  TextMap<BranchCacheEntry> branch_cache; // by directory; owned by the branch probe
  std::map<std::uint64_t, ImportInProgress> imports;  // by the import's number
  std::uint64_t imports_begun = 0;                    // the last number handed out

  // ---- Identifiers ----
  std::string next_folder();
  std::string next_workspace();
  std::string next_pane();
  std::string next_surface();
  // Raises the counter of the id's kind so that an id entering the model from
  // outside is never handed out again ("surface:41" -> next is surface:42).
  void observe_ref(std::string_view id);
  // observe_ref for the id of every folder, workspace, pane and surface and
  // for the workspaces of the import notes, and the notification counter
  // past the number of every notification id "n{}-{}": a model read from
  // elsewhere then hands out no id in use. References that name nothing (a
  // notification's closed workspace) are not ids in use: a model this code
  // built reads back with the counters it was saved with. Numbers past 2^53
  // raise nothing.
  void observe_held_ids();

  // ---- Lookups ----
  const tarn_proto::Workspace* workspace(std::string_view id) const;
  tarn_proto::Workspace* workspace_mut(std::string_view id);
  const tarn_proto::Folder* folder(std::string_view id) const;
  const tarn_proto::Surface* surface(std::string_view id) const;
  tarn_proto::Surface* surface_mut(std::string_view id);
  std::optional<tarn_proto::Surface> surface_cloned(std::string_view id) const;
  std::optional<PaneLocation> locate_pane(std::string_view pane) const;
  std::optional<std::size_t> workspace_index(std::string_view id) const;
  std::optional<std::string> workspace_of_surface(std::string_view surface) const;
  std::optional<std::string> pane_of_surface(std::string_view surface) const;
  std::vector<std::string> all_surface_refs() const;
  // The surface a client should treat as the workspace's current one.
  std::optional<std::string> focused_surface(std::string_view workspace) const;
  // The import still building this workspace, if one is.
  const ImportInProgress* import_building(std::string_view workspace) const;
  ImportInProgress* import_building_mut(std::string_view workspace);
  // Whether an import still building made this surface.
  bool made_by_import(std::string_view surface) const;
  // The workspace of the tree that an import made of kelp's workspace
  // `kelp`, if one is there.
  std::optional<std::string> imported_from_kelp(std::string_view kelp) const;
  // Notes that an import made `workspace` of kelp's workspace `kelp`; the
  // note goes with the workspace.
  void note_imported(std::string_view workspace, std::string kelp);

  // ---- Adding and snapshots ----
  tarn_proto::Folder add_folder(std::string name, std::optional<std::string> parent);
  std::string add_workspace(tarn_proto::Workspace ws);
  tarn_proto::Tree to_tree() const;

  // ---- Panes ----
  // The caller appends the new pane's record to the workspace's pane list.
  bool split_pane(std::string_view workspace, std::string_view pane, SplitSide side,
                  std::string_view new_pane);
  bool swap_panes(std::string_view workspace, std::string_view a, std::string_view b);
  // Sets the innermost split around the pane; the ratio is kept in [0.05, 0.95]
  // and a non-finite one is refused.
  bool resize_pane(std::string_view workspace, std::string_view pane, float ratio);

  // ---- Surfaces ----
  bool add_surface(std::string_view pane, tarn_proto::Surface surface);
  bool set_active_surface(std::string_view surface);
  Removed remove_surface(std::string_view surface);
  std::optional<tarn_proto::Workspace> remove_workspace(std::string_view workspace);
  // Moves a surface to another pane of its workspace, or within its pane.
  std::expected<std::string, MoveError> move_surface(std::string_view surface,
                                                     std::string_view target_pane,
                                                     std::optional<std::size_t> index);
  // Like move_surface, but also across workspaces.
  std::expected<Transferred, MoveError> transfer_surface(std::string_view surface,
                                                         std::string_view target_pane,
                                                         std::optional<std::size_t> index);
  // Gives a surface a pane of its own beside its current one; the result is
  // the pane now holding it.
  std::expected<std::string, MoveError> split_surface(std::string_view surface,
                                                      SplitSide side);
  std::expected<std::string, MoveError> split_surface_into(std::string_view surface,
                                                           std::string_view target_pane,
                                                           SplitSide side);
  std::expected<NewWorkspace, MoveError> surface_to_new_workspace(
      std::string_view surface, std::optional<std::string> title);

  // ---- Sidebar order ----
  bool move_workspace(std::string_view workspace, std::optional<std::string> folder,
                      std::optional<std::size_t> index);
  FolderMove move_folder(std::string_view folder, std::optional<std::string> parent,
                         std::optional<std::size_t> index);
  bool close_folder(std::string_view folder);

  // ---- Notifications and log ----
  tarn_proto::Notification add_notification(tarn_proto::Notification n);
  void push_log(tarn_proto::LogEntry entry);

  // ---- Terminal bindings ----
  // Binds a surface to a tmux window and pane. A window or pane belongs to one
  // surface only: the surface's earlier binding and any other surface's
  // binding to the same window or pane are dropped with their index entries.
  void set_term(std::string_view surface, std::string_view window, std::string_view pane);
  std::optional<TermMeta> remove_term(std::string_view surface);
  // Unbinds the surface whose current window this is; the surface's id or nothing.
  std::optional<std::string> remove_window(std::string_view window);
  const TermMeta* term(std::string_view surface) const;
  std::optional<TermMeta> term_cloned(std::string_view surface) const;
  std::optional<std::string> surface_of_pane(std::string_view tmux_pane) const;
  // Terminal fields only; a browser surface is returned unchanged.
  tarn_proto::Surface* set_surface_tmux(std::string_view surface, std::string_view tmux_pane);
  tarn_proto::Surface* set_pane_surface_size(std::string_view surface, std::uint16_t cols,
                                             std::uint16_t rows);

  // ---- Resume records ----
  TermResume& resume_mut(std::string_view surface);
  // Drops the records of surfaces no longer in the tree.
  void prune_resume();
};

// True for 1 to 128 bytes of ASCII letters, digits and "-": the only agent
// session ids that are stored or typed into a resume command.
bool valid_agent_session_id(std::string_view id);

}  // namespace tarn_core::tree

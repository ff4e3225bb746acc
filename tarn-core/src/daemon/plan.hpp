#pragma once
// What reconciliation, re-creation and scrollback capture decide, apart from
// doing it: each function here reads a snapshot (the tree, tmux's window
// list, the bookkeeping sets) and gives a plan, with no lock, no tmux and no
// file. The Inner methods take their locks, plan, then apply the plan.

#include "tarn_core/tmux/tmux.hpp"
#include "tarn_core/tree/session_state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarn_core::daemon {

// One terminal whose tmux window is gone, to be created again.
struct Respawn {
  std::string surface;
  std::string workspace;
  std::string title;
  std::optional<std::string> cwd;  // from the resume record
  std::string workspace_cwd;
  std::optional<tree::AgentSession> agent;  // from the resume record
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// ---------------------------------------------------------------- reconciliation

// A further window carrying the tag of a terminal bound to another one.
struct SecondWindow {
  std::string surface;  // the tag it carries
  std::string kept;     // the window that is the terminal
  tmux::WinInfo row;
};

struct ReconcilePlan {
  // Browser surfaces to remove: no engine runs and no app hosts them.
  std::vector<std::string> drop;
  // Terminals whose window is live: the surface and its window's row. A
  // terminal's window is the one carrying its tag, whatever pane id was
  // saved for it: a state saved before its window was made (or made
  // again), or from before tmux numbered its panes anew, names another
  // pane or none, while its own shell runs on there. Of several windows
  // carrying one tag, the one whose pane was saved is the terminal, else
  // the one made first.
  std::vector<std::pair<std::string, tmux::WinInfo>> bind;
  // The other windows carrying the tag of a bound or adopted terminal, in
  // tmux's order. What runs there is the user's: they are neither closed
  // nor left running unseen, but become terminals of their own.
  std::vector<SecondWindow> second;
  // Terminals whose window is gone and that are not queued yet.
  std::vector<Respawn> respawn;
  // Tagged windows of surfaces the tree does not hold, in tmux's order.
  std::vector<tmux::WinInfo> adopt;
  // Windows still tagged with a surface a request closed.
  std::vector<tmux::WinInfo> kill;
  // Windows an import made whose surface the tree does not hold: the import
  // never finished (its daemon stopped halfway, or it was taken back). Killed,
  // never adopted as a workspace.
  std::vector<tmux::WinInfo> unfinished;
  // Tagged windows not adopted: their tag's number is out of range.
  std::vector<tmux::WinInfo> refused;
  // Windows left as they are: an id they would take is used up (kLastId).
  // An adopted window takes a pane, and a workspace when its tag names
  // none; a second window a surface and a pane.
  std::vector<tmux::WinInfo> no_id;
  // Bound windows still marked as made by an import that is no longer
  // building here: its daemon stopped after the save that holds it and
  // before it took the mark off. The mark goes; a start that has lost the
  // tree then adopts them like any other terminal.
  std::vector<tmux::WinInfo> finished;
};

// `pending`: surfaces queued for re-creation; `closed`: surfaces closed by a
// request; `keep_browsers`: an engine or the desktop app hosts pages, or
// will (the engine starts, or is only missing this time); `promised`: the
// ids promised to requests under way (rpc::IdRoom), not for windows.
ReconcilePlan plan_reconcile(const tree::SessionState& tree, const std::vector<tmux::WinInfo>& rows,
                             const std::unordered_set<std::string>& pending,
                             const std::unordered_set<std::string>& closed, bool keep_browsers,
                             const tree::Counters& promised = {});

// ---------------------------------------------------------------- re-creation

// The text that resumes an agent session in a fresh shell, ending in a
// carriage return: nothing for an unknown agent or an id that
// tree::valid_agent_session_id refuses.
std::optional<std::string> resume_command(const tree::AgentSession& session);

// How one recreated terminal starts.
struct RespawnStart {
  std::string dir;                    // its shell's working directory
  std::optional<std::string> resume;  // typed in to resume its agent
  // It had an agent, but the saved directory is gone: not resumed.
  bool dir_gone = false;
  // No agent, but the directory it ran in (saved, else its workspace's) is
  // gone: it starts in the next one that is there, and the user is told.
  bool elsewhere = false;
};

// `chosen` holds the agent sessions already resumed in this batch (one
// session resumes in one terminal only) and gains the one chosen here.
// `is_dir` is asked only about absolute paths: a relative one would be
// the daemon's own directory's.
RespawnStart plan_respawn(const Respawn& r, const std::string& home, std::unordered_set<std::string>& chosen,
                          const std::function<bool(const std::string&)>& is_dir);

// The one notification that sums a batch up; nothing when there is nothing to say.
std::optional<std::string> respawn_summary(std::size_t resumed, const std::vector<std::string>& gone_titles,
                                           const std::vector<std::string>& elsewhere_titles = {});

// ---------------------------------------------------------------- scrollback capture

// Marks dirty the surfaces whose window's activity changed since the last
// look and forgets those no window is tagged with any more. A surface seen
// for the first time is not dirty: nothing of its was ever lost.
void note_activity(std::unordered_map<std::string, std::uint64_t>& activity, std::unordered_set<std::string>& dirty,
                   const std::vector<tmux::WinInfo>& rows);

struct CapturePlan {
  std::vector<std::string> terminals;                       // every terminal in the tree: their files stay
  std::vector<std::pair<std::string, std::string>> targets;  // surface, pane: capture now
  std::vector<std::string> later;                            // dirty but not capturable now: stay dirty
};

// `taken`: the dirty set taken for this pass. A terminal queued for
// re-creation is captured once its new window binds it, while its shell
// may still be starting: what it shows from then on is its own.
CapturePlan plan_capture(const tree::SessionState& tree, const std::vector<tmux::WinInfo>& rows,
                         const std::unordered_set<std::string>& taken);

// ---------------------------------------------------------------- a tree not on disk

// What the state file `now` (the text a save would write now, read as JSON)
// holds that `on_disk` (the file as it is; null when there is none that
// reads as JSON) does not, one item each in the order of `now`: each
// workspace or folder that is new, renamed, otherwise changed or closed,
// then the selection, notifications, the activity log and the agent
// sessions. What the probes find (branch, ports, pull request) is left out:
// the next start finds it again. Empty when nothing is missing.
std::vector<std::string> unsaved_changes(const nlohmann::json& on_disk, const nlohmann::json& now);

// ---------------------------------------------------------------- ids kept on disk

// The ids a daemon of this state directory may have handed out are kept on
// disk ("ids.json") ahead of the state file, which trails the tree by up to
// its save window: a daemon killed before its next save would otherwise
// come back with counters from before ids it had answered, and hand them to
// other records. The file holds a mark for each kind that every id handed
// out lies within (its number at most the mark; a notification's counter at
// most the mark). A margin of kIdsAhead ids of each kind is kept there past
// those in use, and the file is written again once it falls below kIdsLow,
// so most requests that make something never wait for the disk.
inline constexpr std::uint64_t kIdsAhead = 64;
inline constexpr std::uint64_t kIdsLow = kIdsAhead / 2;

// Each kind of `a` plus (less) that of `b`, at most the largest counter
// (at least 0).
tree::Counters counters_plus(const tree::Counters& a, const tree::Counters& b);
tree::Counters counters_minus(const tree::Counters& a, const tree::Counters& b);
// Each kind the larger (the smaller) of the two.
tree::Counters counters_max(const tree::Counters& a, const tree::Counters& b);
tree::Counters counters_min(const tree::Counters& a, const tree::Counters& b);
// Whether every kind of `ids` lies within the marks `kept`.
bool counters_within(const tree::Counters& ids, const tree::Counters& kept);

struct IdsPlan {
  // The marks to write first; absent when those kept leave the margin.
  std::optional<tree::Counters> write;
  // The ids asked for lie within the marks kept already: what asked may go
  // on should the write fail.
  bool covered = false;
};

// What "ids.json" must hold before ids up to `wanted` (the counters, plus
// what requests under way and the asker may still take) are handed out,
// given the marks `kept` it holds. A kind whose margin past `wanted` is
// below kIdsLow gets its mark kIdsAhead past it; the others keep theirs.
IdsPlan plan_ids(const tree::Counters& wanted, const tree::Counters& kept);

// The largest number a counter holds. A kind whose counter is there has no
// id left: one more would start again from 0 and name records in use.
inline constexpr std::uint64_t kLastId = std::numeric_limits<std::uint64_t>::max();

// The kinds whose counter in `in_use` leaves no id, in the order folder,
// workspace, pane, surface, notification.
std::vector<std::string_view> used_up_kinds(const tree::Counters& in_use);
// Why nothing that takes an id may be made ("no folder id is left: ..."),
// or nothing when every kind has one left.
std::optional<std::string> no_id_left(const tree::Counters& in_use);

// ---------------------------------------------------------------- clients that go away

// Whether a request may be given up halfway once the client that sent it
// has gone: it only reads a page, waits on one or sends it input, so
// stopping between two of its steps leaves nothing half made (no page
// without its surface, no window without its binding). Every other
// request runs to its end.
bool ends_with_its_client(std::string_view method);

}  // namespace tarn_core::daemon

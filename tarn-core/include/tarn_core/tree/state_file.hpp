#pragma once
// The state file "state.json": the persisted fields of a SessionState as one
// compact JSON object with the keys "host", "folders", "workspaces",
// "selected_workspace", "counters", "notifications", "logs", "resume", in this
// order (the field tables of SessionState, Counters, TermResume and
// AgentSession), and last "imported" once an import has made a workspace.
// The nested records use their own JSON form; each "resume" member maps a
// surface id to {"cwd", "agent": {"agent", "id"}}, an absent member left
// out; each "imported" member maps a workspace id to {"kelp": kelp's id of
// it}; the members come in the map's own order. Older readers skip
// "imported" as an unknown key.
//
// Reading is strict: "host" and "workspaces" are required ("missing field
// `host`" first); the other lists, "counters", "resume" and "imported"
// default to empty,
// and a missing or null "selected_workspace" to none; inside "counters" all
// five are required; unknown keys are skipped; a repeated key fails with
// "duplicate field `{}`"; type errors name "struct SessionState" (or "struct
// Counters", "struct TermResume", "struct AgentSession"); nesting is limited
// to 127 levels ("recursion limit exceeded"); text after the value fails with
// "trailing characters". Messages end with " at line L column C". Nothing
// read is checked against the model's invariants, and the in-memory tables
// start empty.
//
// The counters are raised past every id the file holds
// (SessionState::observe_held_ids): a file whose "counters" are missing or
// behind its ids (edited by hand, written by something else) would
// otherwise have the next workspace take an id in use, and a close of one
// of the two end both. `raised` says which counters were behind, one line
// each.
//
// Except "imported": it only keeps an import from being made twice, so a
// malformed one must not cost the tree. An entry that is not a note (or is
// given twice) is left out, as is the whole value when it is not a map or
// the key is given twice; `dropped` says what was left out and why, one
// line each. The JSON text itself must still be well formed.
//
// Writing leaves out what imports are still building (SessionState::imports):
// their workspaces, and a folder made for one while nothing else is in it;
// a selection of such a workspace is written as none.

#include <string>
#include <string_view>
#include <vector>

#include "tarn_core/tree/session_state.hpp"
#include "tarn_proto/error.hpp"

namespace tarn_core::tree {

// What reading left out or set right, one line each.
struct StateFileNotes {
  std::vector<std::string> dropped;  // of "imported"
  std::vector<std::string> raised;   // counters behind the file's ids
};

std::string write_state_file(const SessionState& state);
tarn_proto::Result<SessionState> read_state_file(std::string_view text);
tarn_proto::Result<SessionState> read_state_file(std::string_view text, StateFileNotes& notes);

}  // namespace tarn_core::tree

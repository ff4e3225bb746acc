#pragma once
// The state file "state.json": the persisted fields of a SessionState as one
// compact JSON object with the keys "host", "folders", "workspaces",
// "selected_workspace", "counters", "notifications", "logs", "resume", in this
// order. The nested records use their own JSON form; "counters" holds
// "folder", "workspace", "pane", "surface", "notification"; each "resume"
// member maps a surface id to {"cwd", "agent": {"agent", "id"}}, an absent
// member left out.
//
// Reading is strict: "host" and "workspaces" are required ("missing field
// `host`" first), the other lists, the selection, "counters" and "resume"
// default to empty; unknown keys are skipped; a repeated key fails with
// "duplicate field `{}`"; type errors name "struct SessionState" (resp.
// "struct Counters", "struct TermResume", "struct AgentSession"); nesting is
// limited to 127 levels ("recursion limit exceeded"); text after the value
// fails with "trailing characters". All five counters are required inside
// "counters". Nothing read is checked against the model's invariants, no
// counter is raised, and the in-memory tables start empty.
//
// Both are built on the record encoding and land with it; they are declared
// here so the daemon can be written against them.

#include <string>
#include <string_view>

#include "tarn_core/tree/session_state.hpp"
#include "tarn_proto/error.hpp"

namespace tarn_core::tree {

std::string write_state_file(const SessionState& state);
tarn_proto::Result<SessionState> read_state_file(std::string_view text);

}  // namespace tarn_core::tree

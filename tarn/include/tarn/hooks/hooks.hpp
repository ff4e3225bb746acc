#pragma once
// `tarn hooks claude EVENT`: the commands Claude Code runs at points of an
// agent's life. Each reads the hook document on standard input, tells the
// daemon what the agent in this terminal is doing, and ends silently with
// status 0 whatever happened, so a hook can never fail or stall its agent.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tarn/cli/cli.hpp"
#include "tarn_proto/error.hpp"

namespace tarn {

// The whole command: print-config prints the settings fragment; every other
// event reads standard input to its end and sends its requests. Always
// succeeds.
tarn_proto::Result<void> hooks(cli::HooksCmd cmd, const std::string& socket);

// One event with its input already read; every outcome is dropped.
void run_hook(const std::string& socket, cli::ClaudeHookCmd event, const nlohmann::json& input);

// The hook document: one JSON value, or an empty object when `text` is not
// one (or is not UTF-8).
nlohmann::json parse_hook_input(std::string_view text);

// The text of the last non-blank text block of an assistant line in the
// transcript named by the input's "transcript_path", cut to 160 characters.
std::optional<std::string> summarize_transcript(const nlohmann::json& input);

// Line feeds become blanks; over `limit` characters, the first `limit`
// followed by "…".
std::string truncate(std::string_view text, std::size_t limit);

// The settings.json fragment registering the hooks (45 lines, no final line
// feed).
std::string claude_settings_snippet();

}  // namespace tarn

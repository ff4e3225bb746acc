#pragma once
// The control-mode line classifier, kept free of I/O so transcripts can be
// replayed through it.

#include "tarn_core/tmux/tmux.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarn_core::tmux {

// What the reader knows between lines: the open reply block, if any.
struct ControlParser {
  std::optional<std::string> open;  // the fields after "%begin " of the open block
  std::vector<std::string> lines;   // the open block's lines so far
};

// A closed reply block: ok for %end, not ok for %error. text is the
// block's lines (lossy UTF-8) joined by "\n".
struct BlockReply {
  bool ok;
  std::string text;
  friend bool operator==(const BlockReply&, const BlockReply&) = default;
};

using LineOutcome = std::variant<std::monostate, TmuxEvent, BlockReply>;

// Classifies one line of tmux's output (without its terminator). While a
// block is open only an %end or %error with the same fields as its %begin
// closes it; every other line belongs to the block (a screen captured by
// capture-pane can show "%end ..." or "%window-close ..."), except the
// %pause and %continue lines tmux writes into a refresh-client reply.
LineOutcome handle_line(ControlParser& parser, std::string_view line);

}  // namespace tarn_core::tmux

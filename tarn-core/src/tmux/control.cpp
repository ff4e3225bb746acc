#include "tarn_core/tmux/control.hpp"

#include "tarn_core/tmux/keys.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn_core::tmux {

namespace {

BlockReply close_block(ControlParser& p, bool ok) {
  BlockReply r{ok, {}};
  for (std::size_t i = 0; i < p.lines.size(); ++i) {
    if (i) r.text.push_back('\n');
    r.text += tarn_proto::utf8::repair(p.lines[i]);
  }
  p.open.reset();
  p.lines.clear();
  return r;
}

LineOutcome output(std::string_view rest) {
  if (rest.empty()) return {};
  auto blank = rest.find(' ');
  if (blank == std::string_view::npos) return {};
  return TmuxEvent{TmuxEvent::Output{tarn_proto::utf8::repair(rest.substr(0, blank)),
                                     keys::unescape_output_bytes(rest.substr(blank + 1))}};
}

LineOutcome window_closed(std::string_view rest) {
  return TmuxEvent{TmuxEvent::WindowClosed{std::string(tarn_proto::utf8::trim(tarn_proto::utf8::repair(rest)))}};
}

}  // namespace

LineOutcome handle_line(ControlParser& p, std::string_view line) {
  if (p.open) {
    if (line.starts_with("%end ") && line.substr(5) == *p.open) return close_block(p, true);
    if (line.starts_with("%error ") && line.substr(7) == *p.open) return close_block(p, false);
    if (line.starts_with("%pause ") || line.starts_with("%continue ")) return {};
    p.lines.emplace_back(line);
    return {};
  }

  // No block is open: lines that are not notifications are dropped.
  const std::size_t n = line.size();
  // Shorter than "%end ": no notification fits, so no prefix is compared.
  if (n < 5) return {};
  // "%begin " and "%error " need 7 bytes: in 5 or 6 only "%end " can fit.
  if (n <= 6) {
    if (line.starts_with("%end ")) return close_block(p, true);
    return {};
  }
  if (line.starts_with("%begin ")) {
    p.open.emplace(line.substr(7));
    p.lines.clear();
    return {};
  }
  if (line.starts_with("%end ")) return close_block(p, true);
  if (line.starts_with("%error ")) return close_block(p, false);
  // Every prefix below needs 8 bytes or more ("%output ").
  if (n == 7) return {};
  if (line.starts_with("%output ")) return output(line.substr(8));
  // Each length is that of the prefix substr skips, so the rest is never out of range.
  if (n >= 14 && line.starts_with("%window-close ")) return window_closed(line.substr(14));
  if (n >= 23 && line.starts_with("%unlinked-window-close ")) return window_closed(line.substr(23));
  return {};
}

}  // namespace tarn_core::tmux

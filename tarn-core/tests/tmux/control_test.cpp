/*
 * Feeds lines of tmux's control mode through handle_line and compares what comes out with what
 * each transcript wants. The parser keeps the block that is open between lines, so the same line
 * can be a notification outside a block and plain text inside one. Outcomes are turned into
 * strings before the comparison.
 */
#include "tarn_core/tmux/control.hpp"

#include <gtest/gtest.h>

using namespace tarn_core::tmux;
using namespace std::string_literals;

namespace {

// The flag is true for a block closed by %end and false for one closed by %error.
LineOutcome reply(bool ok, std::string text) { return BlockReply{ok, std::move(text)}; }
LineOutcome output(std::string pane, std::string data) {
  return TmuxEvent{TmuxEvent::Output{std::move(pane), std::move(data)}};
}
LineOutcome closed(std::string window) { return TmuxEvent{TmuxEvent::WindowClosed{std::move(window)}}; }

// Makes outcomes comparable and failures readable. Any event other than output or a closed window
// comes out as "exited".
std::string describe(const LineOutcome& o) {
  if (auto* r = std::get_if<BlockReply>(&o)) return (r->ok ? "reply(" : "error(") + r->text + ")";
  if (auto* e = std::get_if<TmuxEvent>(&o)) {
    if (auto* out = std::get_if<TmuxEvent::Output>(&e->kind)) return "output(" + out->pane + "," + out->data + ")";
    if (auto* w = std::get_if<TmuxEvent::WindowClosed>(&e->kind)) return "closed(" + w->window + ")";
    return "exited";
  }
  return "none";
}

// One conversation with a fresh parser; the order of the lines matters, as an open block reaches
// from one line to the next.
struct Transcript {
  const char* name;
  std::vector<std::string> lines;
  std::vector<LineOutcome> want;  // outcomes other than "nothing", in order
};

TEST(HandleLine, Transcripts) {
  // A block ends only at a closing line with the same three numbers as its %begin: after "%begin 5
  // 9 1", both "%end 1 2 3" and "%error 5 9 0" are text. Output data is unescaped from octal, so
  // \015\012 becomes a carriage return and a line feed, and "%output %3" without a blank after the
  // pane yields nothing.
  const Transcript cases[] = {
      {"attach reply answers nobody but closes",
       {"%begin 1 263 0", "%end 1 263 0", "%session-changed $0 tarn"},
       {reply(true, "")}},
      {"lines joined without a final line feed",
       {"%begin 1 2 1", "a", "", "b", "%end 1 2 1"},
       {reply(true, "a\n\nb")}},
      {"error block", {"%begin 1 3 1", " can't find window: @9 ", "%error 1 3 1"}, {reply(false, " can't find window: @9 ")}},
      {"closing line without a block",
       {"%end 1 4 1", "%error 1 5 1"},
       {reply(true, ""), reply(false, "")}},
      {"short %end closes", {"%end ", "%end x"}, {reply(true, ""), reply(true, "")}},
      {"output notifications",
       {"%output %3 hi\\015\\012", "%output %3 ", "%output %3", "%output "},
       {output("%3", "hi\r\n"), output("%3", "")}},
      {"window closes",
       {"%window-close @4 ", "%unlinked-window-close @4", "%window-close", "%unlinked-window-close",
        "%unlinked-window-close "},
       {closed("@4"), closed("@4"), closed("")}},
      {"exit and pause are ignored",
       {"%exit", "%exit reason", "%pause %1", "%continue %1", "%pause "},
       {}},
      {"unknown notification outside a block is dropped, inside it is text",
       {"%session-changed $1 tarn", "%begin 2 7 1", "%session-changed $1 tarn", "%end 2 7 1"},
       {reply(true, "%session-changed $1 tarn")}},
      {"captured screen lines that look like control lines stay in the block",
       {"%begin 5 9 1", "%end 1 2 3", "%error 5 9 0", "%window-close @1", "%output %1 x", "%begin 6 6 6",
        "%exit", "%end 5 9 1", "%begin 5 10 1", "next", "%end 5 10 1"},
       {reply(true, "%end 1 2 3\n%error 5 9 0\n%window-close @1\n%output %1 x\n%begin 6 6 6\n%exit"),
        reply(true, "next")}},
      {"refresh-client reply holds %pause and %continue lines of its own",
       {"%begin 7 1 1", "%pause %0", "%end 7 1 1", "%begin 7 2 1", "%continue %0", "%end 7 2 1"},
       {reply(true, ""), reply(true, "")}},
      {"invalid UTF-8 in a reply is replaced",
       {"%begin 1 1 1", "a\xff", "%end 1 1 1"},
       {reply(true, "a\xEF\xBF\xBD")}},
      {"output bytes are not UTF-8 checked",
       {"%output %12 \\377\\376"},
       {output("%12", "\xff\xfe")}},
  };
  for (const auto& c : cases) {
    ControlParser parser;
    std::vector<LineOutcome> got;
    for (const auto& line : c.lines) {
      auto o = handle_line(parser, line);
      // The empty alternative means that the line produced nothing yet, such as a %begin or a line
      // of text within a block.
      if (!std::holds_alternative<std::monostate>(o)) got.push_back(std::move(o));
    }
    std::vector<std::string> got_s, want_s;
    for (auto& o : got) got_s.push_back(describe(o));
    for (auto& o : c.want) want_s.push_back(describe(o));
    // Whole lists are compared, so a missing, surplus or misplaced outcome fails and the
    // transcript's name tells which case it was.
    EXPECT_EQ(got_s, want_s) << c.name;
  }
}

}  // namespace

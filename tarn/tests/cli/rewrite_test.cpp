/*
 * Tests the two steps that rearrange a raw argument list, program name included, and the list of
 * subcommand names that one of them depends on. rewrite_browser_surface moves a target written
 * before a browser subcommand behind it, in the form of options, and mark_end_of_flags swaps the
 * first "--" after send or paste for a marker. Rows are written as one line, cut into words by
 * split and run through the function.
 */
#include <gtest/gtest.h>

#include "cli/test_util.hpp"

namespace tarn::cli {
namespace {

using testing::joined;

// Cuts at single spaces and knows no quoting. The loop also runs when start equals the size, so an
// empty line or a trailing space gives an empty last word. For "a b", of size 3, the words end at
// 1 and 3; start then becomes 4 and the loop stops.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct RewriteCase {
  std::string in;
  std::vector<std::string> out;  // empty: unchanged
};

TEST(CliRewrite, BrowserSurfaceMovesBehindTheSubcommand) {
  const auto names = browser_subcommand_names();
  // The target goes right behind the subcommand, surface first and workspace second whatever order
  // they were typed in, and the last --surface wins. In "surface:4 surface:5 url" the second bare
  // word is treated as the subcommand, so the target lands behind it. The row with an empty
  // --surface= lists its words by hand, since the empty one has to be visible.
  const std::vector<RewriteCase> cases = {
      {"tarn browser surface:4 snapshot -i", split("tarn browser snapshot --surface surface:4 -i")},
      {"tarn browser 4 click e12", split("tarn browser click --surface 4 e12")},
      {"tarn browser --surface surface:4 url", split("tarn browser url --surface surface:4")},
      {"tarn browser --surface=surface:4 url", split("tarn browser url --surface surface:4")},
      {"tarn browser --workspace=2 surface:4 url", split("tarn browser url --surface surface:4 --workspace 2")},
      {"tarn browser surface:4 --workspace 2 url", split("tarn browser url --surface surface:4 --workspace 2")},
      {"tarn browser --workspace 2 open URL", split("tarn browser open --workspace 2 URL")},
      {"tarn --json --socket /tmp/a.sock browser surface:4 url",
       split("tarn --json --socket /tmp/a.sock browser url --surface surface:4")},
      {"tarn browser open URL", {}},
      {"tarn browser new URL", {}},
      {"tarn browser surface:4", {}},
      {"tarn browser --surface surface:4 --surface surface:5 url", split("tarn browser url --surface surface:5")},
      {"tarn browser surface:4 surface:5 url", split("tarn browser surface:5 --surface surface:4 url")},
      // The global options hold anywhere: written among the target words,
      // before or after the reference, they stay and the target still moves.
      {"tarn browser --workspace 2 --json url", split("tarn browser --json url --workspace 2")},
      {"tarn browser surface:1 --json url", split("tarn browser --json url --surface surface:1")},
      {"tarn browser --json surface:1 url", split("tarn browser --json url --surface surface:1")},
      {"tarn browser surface:1 --socket /x url", split("tarn browser --socket /x url --surface surface:1")},
      {"tarn browser --socket /x surface:1 url", split("tarn browser --socket /x url --surface surface:1")},
      {"tarn browser surface:1 --socket=/x url", split("tarn browser --socket=/x url --surface surface:1")},
      {"tarn browser --socket=/x surface:1 --json click e2",
       split("tarn browser --socket=/x --json click --surface surface:1 e2")},
      {"tarn browser --socket surface:1 url", split("tarn browser --socket surface:1 url")},  // its value
      {"tarn browser --json --surface surface:1 --json url",
       split("tarn browser --json --json url --surface surface:1")},  // twice, as typed: the parser says so
      {"tarn browser surface:1 --json", {}},
      {"tarn browser surface:1 --socket", split("tarn browser --socket --surface surface:1")},  // no value: it ends
      {"tarn browser --json url", {}},
      // Any other option still ends the target, and after "--" nothing moves.
      {"tarn browser surface:1 -i snapshot", split("tarn browser -i --surface surface:1 snapshot")},
      {"tarn browser surface:1 --json=yes url", split("tarn browser --json=yes --surface surface:1 url")},
      {"tarn browser surface:1 -- url", {}},
      {"tarn browser --surface= url", {"tarn", "browser", "url", "--surface", ""}},
      {"tarn browser --surface", {}},
      {"tarn browser help open", {}},
      {"tarn --socket browser surface:4 url", {}},
      {"tarn send surface:4 url", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto in = split(c.in);
    auto got = rewrite_browser_surface(in, names);
    EXPECT_EQ(joined(got), joined(c.out.empty() ? in : c.out));
    // This comparison settles where the words begin and end; the joined text above it makes a
    // failure readable.
    EXPECT_EQ(got, c.out.empty() ? in : c.out);
  }
}

TEST(CliRewrite, EndOfFlagsReplacesTheFirstDoubleDashAfterSendAndPaste) {
  const std::string m(kEndOfFlags);
  // Pins down the marker itself: 13 bytes, the first of them a control character, which sets it
  // apart from a typed "--".
  ASSERT_EQ(m.size(), 13u);
  ASSERT_EQ(m.front(), '\x01');
  // Finding the command means stepping over global options and their values: in "--socket send --
  // x" the word send is the socket, so nothing is marked. A second "--" stays as typed, and the
  // program name alone comes back as it is.
  const std::vector<RewriteCase> cases = {
      {"tarn send -- -n hello", {"tarn", "send", m, "-n", "hello"}},
      {"tarn --socket /tmp/a.sock paste hi -- -- x", {"tarn", "--socket", "/tmp/a.sock", "paste", "hi", m, "--", "x"}},
      {"tarn --json send a b --", {"tarn", "--json", "send", "a", "b", m}},
      {"tarn send hello", {}},
      {"tarn notify -- x", {}},
      {"tarn --socket send -- x", {}},
      {"tarn -- send -- x", {"tarn", "--", "send", m, "x"}},  // a leading "--" counts as an option here
      {"tarn", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto in = split(c.in);
    EXPECT_EQ(mark_end_of_flags(in), c.out.empty() ? in : c.out);
  }
}

TEST(CliRewrite, BrowserNamesComeFromTheTable) {
  // Order and spelling are both compared, other names such as new and key included, so a change to
  // the table has to be repeated here. The rewrite takes this list to tell a subcommand from a
  // surface reference.
  EXPECT_EQ(browser_subcommand_names(),
            (std::vector<std::string>{"open", "open-split", "new", "goto", "navigate", "back", "forward", "reload",
                                      "url", "get-url", "snapshot", "click", "dblclick", "hover", "type", "fill",
                                      "press", "key", "select", "scroll", "wait", "eval", "screenshot", "get",
                                      "console", "errors", "tab", "help"}));
}

}  // namespace
}  // namespace tarn::cli

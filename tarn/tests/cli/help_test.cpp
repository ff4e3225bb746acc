/*
 * Checks the command line's help, version and usage-error results, and the grammar table they are
 * built from. Most tests parse a list of words that must end in an exit, then compare its status,
 * stream and text with golden files, with another spelling of the same request or with fragments.
 * The later tests walk the grammar itself for name clashes, overview coverage and command order.
 * Several counts and positions are fixed numbers, so adding or moving a command means updating
 * them here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cli/grammar.hpp"
#include "cli/test_util.hpp"

namespace tarn::cli {
namespace {

using testing::parse;

// Reads in binary so that line ends are compared byte for byte. A missing file fails the test
// under its name and yields an empty string, so the caller's comparison still runs.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(TARN_SOURCE_DIR) + "/tarn/tests/cli/golden/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// For words that must stop the program instead of yielding a command. If they do parse, the test
// is marked as failed and a default exit is returned, so callers can go on without reading an
// absent error.
Exit exit_of(const std::vector<std::string>& words) {
  auto got = parse(words);
  EXPECT_FALSE(got.has_value()) << testing::joined(words);
  return got.has_value() ? Exit{} : got.error();
}

TEST(CliHelp, PagesMatchTheGoldenFiles) {
  struct Case {
    std::vector<std::string> words;
    const char* file;
  };
  // At the top, -h and --help give the same page, while wait-for has a separate, short page for
  // -h. A leading --json must not change the help.
  const Case cases[] = {
      {{"--help"}, "help-top.txt"},
      {{"-h"}, "help-top.txt"},
      {{"help"}, "help-top.txt"},
      {{"--json", "help"}, "help-top.txt"},
      {{"browser", "--help"}, "help-browser.txt"},
      {{"help", "browser"}, "help-browser.txt"},
      {{"browser", "help"}, "help-browser.txt"},
      {{"hooks", "-h"}, "help-hooks.txt"},
      {{"wait-for", "--help"}, "help-wait-for.txt"},
      {{"help", "wait-for"}, "help-wait-for.txt"},
      {{"wait-for", "-h"}, "help-wait-for-short.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::joined(c.words));
    Exit e = exit_of(c.words);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.stream, Exit::Stream::Stdout);
    EXPECT_EQ(e.text, golden(c.file));
  }
}

// The page text is the same one that help prints, but it goes to standard error with status 2, so
// a script that forgot the command sees a failure.
TEST(CliHelp, MissingCommandShowsThePageAsAnError) {
  struct Case {
    std::vector<std::string> words;
    const char* file;
  };
  const Case cases[] = {
      {{}, "help-top.txt"},
      {{"browser"}, "help-browser.txt"},
      {{"--json", "browser"}, "help-browser.txt"},
      {{"hooks"}, "help-hooks.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::joined(c.words));
    Exit e = exit_of(c.words);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.stream, Exit::Stream::Stderr);
    EXPECT_EQ(e.text, golden(c.file));
  }
  // This page has no golden file here, so it is compared with what its own --help prints.
  Exit claude = exit_of({"hooks", "claude"});
  EXPECT_EQ(claude.status, 2);
  EXPECT_EQ(claude.text, exit_of({"hooks", "claude", "--help"}).text);
}

// The flag is known to the root command alone; after a subcommand it is an ordinary usage error.
TEST(CliHelp, VersionOnlyAtTheTop) {
  for (auto words : {std::vector<std::string>{"--version"}, {"-V"}, {"--json", "-V"}}) {
    Exit e = exit_of(words);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.stream, Exit::Stream::Stdout);
    EXPECT_EQ(e.text, "tarn 0.1.0\n");
  }
  EXPECT_EQ(exit_of({"tree", "--version"}).status, 2);
  EXPECT_EQ(exit_of({"tree", "-V"}).status, 2);
}

// The paths come from the grammar, so a new command is covered without touching this test. Each
// page is reached by a trailing --help, by a leading help and by a trailing -h.
TEST(CliHelp, EveryCommandHasAPageReachedThreeWays) {
  const auto& root = grammar::root();
  std::vector<std::vector<std::string>> paths;
  for (const auto& c : root.subcommands) {
    paths.push_back({c.name});
    // Collects paths of one, two and three words, such as browser followed by one of its verbs;
    // anything nested deeper would need another loop.
    for (const auto& s : c.subcommands) {
      paths.push_back({c.name, s.name});
      for (const auto& e : s.subcommands) paths.push_back({c.name, s.name, e.name});
    }
  }
  for (const auto& path : paths) {
    SCOPED_TRACE(testing::joined(path));
    auto with_flag = path;
    with_flag.push_back("--help");
    auto via_help = path;
    via_help.insert(via_help.begin(), "help");
    Exit a = exit_of(with_flag);
    Exit b = exit_of(via_help);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(a.text, b.text);
    // The usage line must spell out the full path, so "help browser back" has to show "Usage: tarn
    // browser back [OPTIONS]".
    EXPECT_NE(a.text.find("Usage: tarn " + testing::joined(path) + " [OPTIONS]"), std::string::npos) << a.text;
    EXPECT_NE(a.text.find("  -h, --help"), std::string::npos);
    // A page's lines never end in blanks.
    EXPECT_EQ(a.text.find(" \n"), std::string::npos) << a.text;
    // Only the status is compared, because the -h page may differ from the --help page, as it does
    // for wait-for.
    auto with_short = path;
    with_short.push_back("-h");
    EXPECT_EQ(exit_of(with_short).status, 0);
  }
}

// Hidden commands, aliases and options still work or have their own page, but must not be listed
// on the page above them.
TEST(CliHelp, HiddenNamesAppearOnNoPage) {
  std::string top = exit_of({"--help"}).text;
  EXPECT_EQ(top.find("ws-probe"), std::string::npos);
  EXPECT_NE(exit_of({"ws-probe", "--help"}).text.find("Diagnostic: connect to the websocket"), std::string::npos);
  EXPECT_EQ(exit_of({"help", "ws-probe"}).status, 0);

  std::string browser = exit_of({"browser", "--help"}).text;
  // The blanks around some names restrict the match to a listing entry, so the same letters inside
  // a description do not fail the test.
  for (const char* alias : {"  new ", "  navigate", "get-url", "  key "}) EXPECT_EQ(browser.find(alias), std::string::npos);
  EXPECT_EQ(exit_of({"browser", "wait", "--help"}).text.find("--url "), std::string::npos);
  EXPECT_EQ(exit_of({"close-surface", "--help"}).text.find("--panel"), std::string::npos);
  EXPECT_EQ(exit_of({"new-workspace", "--help"}).text.find("--group"), std::string::npos);
  // Both names must lead to an identical page, usage line included.
  EXPECT_EQ(exit_of({"rename-window", "--help"}).text, exit_of({"rename-workspace", "--help"}).text);
}

// Samples that defaults and value lists from the grammar reach the page, including the column
// spacing in the first check.
TEST(CliHelp, PagesShowDefaultsAndPossibleValues) {
  std::string server = exit_of({"server", "--help"}).text;
  EXPECT_NE(server.find("--tmux-socket <TMUX_SOCKET>      [default: tarn]"), std::string::npos) << server;
  EXPECT_NE(server.find("[default: 127.0.0.1:7878]"), std::string::npos);
  std::string split = exit_of({"new-split", "--help"}).text;
  EXPECT_NE(split.find("[possible values: left, right, up, down, l, r, u, d]"), std::string::npos) << split;
  EXPECT_NE(split.find("terminal or browser [default: terminal]"), std::string::npos);
  EXPECT_NE(split.find("Focus the new pane (default: true) [possible values: true, false]"), std::string::npos);
  std::string probe = exit_of({"ws-probe", "--help"}).text;
  EXPECT_NE(probe.find("[default: 6]"), std::string::npos);
  EXPECT_NE(probe.find("Usage: tarn ws-probe [OPTIONS] --surface <SURFACE>"), std::string::npos);
  std::string kelp = exit_of({"import-kelp", "--help"}).text;
  EXPECT_NE(kelp.find("--workspace <ONLY>"), std::string::npos);
}

// The usage line takes the last component of the first argument, so "/opt/bin/tarn-dev" shows as
// "tarn-dev". The version line keeps the fixed name whatever the program was started as.
TEST(CliHelp, UsageLinesNameTheProgramAsStarted) {
  std::vector<std::string> args{"/opt/bin/tarn-dev", "--help"};
  auto got = parse_args(args);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text.find("\nUsage: tarn-dev [OPTIONS] <COMMAND>\n"), std::string::npos);
  args = {"/opt/bin/tarn-dev", "-V"};
  EXPECT_EQ(parse_args(args).error().text, "tarn 0.1.0\n");
  args = {"/opt/bin/tarn-dev", "tree", "x"};
  EXPECT_NE(parse_args(args).error().text.find("Usage: tarn-dev tree [OPTIONS]"), std::string::npos);
}

// Asking for help on something unknown, or with a word too many, is an error on standard error and
// must not fall back to a page with status 0.
TEST(CliHelp, UnknownNamesAfterHelpAreUsageErrors) {
  for (auto words : {std::vector<std::string>{"help", "nope"}, {"help", "send", "x"}, {"browser", "help", "nope"}}) {
    Exit e = exit_of(words);
    EXPECT_EQ(e.status, 2) << testing::joined(words);
    EXPECT_EQ(e.stream, Exit::Stream::Stderr);
  }
}

// ---- Self-checks over the table ----------------------------------------------

void check_names(const grammar::Command& cmd, const std::string& path) {
  // Names the command path in each failure below. The function calls itself for every subcommand,
  // so one call on the root covers the whole tree.
  SCOPED_TRACE(path);
  // Seeded with "help", which the parser accepts beside the listed subcommands. Names and aliases
  // share one set, so an alias may not repeat a sibling's name either.
  std::set<std::string> commands{"help"};
  for (const auto& sub : cmd.subcommands) {
    EXPECT_TRUE(commands.insert(sub.name).second) << sub.name;
    for (const auto& a : sub.aliases) EXPECT_TRUE(commands.insert(a).second) << a;
    check_names(sub, path + " " + sub.name);
  }
  std::set<std::string> longs{"help"};
  std::set<char> shorts{'h'};
  // Long names of the root's options are taken for every command, so none may define its own
  // option with such a name.
  for (const auto& g : grammar::root().args) longs.insert(g.long_name);
  // For the root those options are the ones about to be checked and would clash with themselves,
  // so the set starts afresh, with the version flag that only the root has.
  if (&cmd == &grammar::root()) {
    longs = {"help", "version"};
    shorts.insert('V');
  }
  for (const auto& a : cmd.args) {
    // An argument with no store function could be parsed but would have nowhere to put its value.
    EXPECT_TRUE(static_cast<bool>(a.store)) << a.display();
    if (a.default_value) {
      EXPECT_FALSE(a.default_value->empty()) << a.display();
    }
    if (a.positional) {
      // Positionals have no option names to compare, but pages need a value name to show for them.
      EXPECT_FALSE(a.value_name.empty());
      continue;
    }
    if (!a.long_name.empty()) {
      EXPECT_TRUE(longs.insert(a.long_name).second) << a.long_name;
    }
    for (const auto& al : a.aliases) EXPECT_TRUE(longs.insert(al).second) << al;
    if (a.short_name) {
      EXPECT_TRUE(shorts.insert(a.short_name).second) << a.short_name;
    }
    // An option is a switch exactly when it names no value; the two must agree or a page would
    // show the wrong form.
    EXPECT_EQ(a.is_switch(), a.value_name.empty()) << a.display();
  }
  // Only the last positional may take any number of words.
  const grammar::Arg* last = nullptr;
  for (const auto& a : cmd.args) {
    if (!a.positional) continue;
    // Tests the previous positional each time another follows, so the final one is left free to be
    // unbounded.
    if (last) {
      EXPECT_NE(last->max_values, grammar::kUnbounded) << last->display();
    }
    last = &a;
  }
}

TEST(CliTable, NoNameOrAliasCollides) { check_names(grammar::root(), "tarn"); }

// The overview is kept apart from the command table, so the two are compared both ways: each
// visible command is listed once, and the total leaves room only for "help" besides.
TEST(CliTable, OverviewListsEveryVisibleCommandOnce) {
  std::map<std::string, int> listed;
  for (const auto& section : grammar::overview_sections())
    for (const auto& e : section.entries) ++listed[std::string(e.name)];
  std::size_t visible = 0;
  for (const auto& c : grammar::root().subcommands) {
    if (c.hidden) {
      // Uses count because indexing the map would insert the name and upset the size check below.
      EXPECT_EQ(listed.count(c.name), 0u) << c.name;
      continue;
    }
    ++visible;
    EXPECT_EQ(listed[c.name], 1) << c.name;
  }
  EXPECT_EQ(listed["help"], 1);
  EXPECT_EQ(listed.size(), visible + 1);  // nothing listed that does not exist
  EXPECT_EQ(grammar::overview_sections().back().entries.back().name, "help");
  // Pins the overview's exact length in bytes; any change to its wording needs this number changed
  // too.
  EXPECT_EQ(grammar::overview_text().size(), 3684u);
}

// The parsed command is a variant whose index must equal the command's position in the table.
// Inserting a command in the middle shifts every later one, so table and variant must change
// together.
TEST(CliTable, CommandsAreInTagOrder) {
  const auto& subs = grammar::root().subcommands;
  // Must hold before the fixed positions below are read.
  ASSERT_EQ(subs.size(), 54u);
  EXPECT_EQ(subs.front().name, "server");
  EXPECT_EQ(subs[26].name, "send");
  EXPECT_EQ(subs[48].name, "browser");
  EXPECT_EQ(subs.back().name, "ws-probe");
  EXPECT_TRUE(subs.back().hidden);
  int hidden = 0;
  for (const auto& c : subs) hidden += c.hidden;
  EXPECT_EQ(hidden, 1);

  // Each command's parse lands on the variant of its own index.
  std::vector<std::vector<std::string>> minimal = {
      {"new-folder", "a"}, {"rename-workspace", "a"}, {"new-split", "up"}, {"resize-pane", "--ratio", "0.5"},
      {"send-key", "a"},   {"set-status", "k", "v"},  {"clear-status", "k"}, {"set-progress", "1"},
      {"log", "a"},        {"rpc", "m"},              {"ws-probe", "--surface", "s"}};
  // A command is parsed by its bare name unless it needs arguments, in which case the shortest
  // accepted form replaces it.
  for (std::size_t i = 0; i < subs.size(); ++i) {
    std::vector<std::string> words{subs[i].name};
    for (const auto& m : minimal)
      if (m.front() == subs[i].name) words = m;
    // These two only group subcommands and give a help exit when called alone, so a subcommand is
    // added.
    if (subs[i].name == "browser") words = {"browser", "back"};
    if (subs[i].name == "hooks") words = {"hooks", "claude", "stop"};
    auto got = parse(words);
    ASSERT_TRUE(got.has_value()) << subs[i].name << ": " << got.error().text;
    EXPECT_EQ(got->cmd.index(), i) << subs[i].name;
  }
  const auto* browser = grammar::root().find_subcommand("browser");
  ASSERT_EQ(browser->subcommands.size(), 23u);
  // The same rule one level down: each browser verb must land on the variant alternative at its
  // own position.
  for (std::size_t i = 0; i < browser->subcommands.size(); ++i) {
    std::vector<std::string> words{"browser", browser->subcommands[i].name};
    // These verbs do not parse without a further word, so a dummy one is added; its value does not
    // matter here.
    if (words[1] == "goto") words.push_back("u");
    if (words[1] == "get" || words[1] == "tab") words.push_back("x");
    auto got = parse(words);
    ASSERT_TRUE(got.has_value()) << words[1] << ": " << got.error().text;
    EXPECT_EQ(std::get<cmd::Browser>(got->cmd).browser.index(), i) << words[1];
  }
}

}  // namespace
}  // namespace tarn::cli

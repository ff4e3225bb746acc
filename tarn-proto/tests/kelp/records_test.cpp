// The import records as "workspace.import" carries them: their generic value
// form, what a reader requires, defaults and ignores, its failure texts, and
// the resume command line of an agent.

#include "tarn_proto/kelp/records.hpp"

#include <gtest/gtest.h>

#include "read_helpers.hpp"

namespace tarn_proto::kelp {
namespace {

using testing::Case;

// Reads the way the daemon reads params: text to generic value to record.
template <class T>
std::string from_params(std::string_view text) {
  // The prefix keeps a syntax error in a case's text from passing for a record error, since no
  // expected result starts with it. Success becomes "ok", so one table can hold accepted and
  // refused inputs alike.
  auto v = json::parse_value(text);
  if (!v) return "scan failed: " + v.error().full();
  auto r = from_value<T>(*v);
  return r ? "ok" : r.error().full();
}

// Throws on either failure so that tests can use the record directly. An exception that escapes a
// test body is reported by GoogleTest as a failure of that test, with the error's text.
ImportWorkspace read(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v) throw std::runtime_error(v.error().full());
  auto r = from_value<ImportWorkspace>(*v);
  if (!r) throw std::runtime_error(r.error().full());
  return *r;
}

// Goes through the generic value, so the text lists keys alphabetically rather than in member
// order: folder, layout, title, although the record is initialized with the title first.
std::string written(const ImportWorkspace& w) { return json::to_text(to_value(w)); }

// The tab is filled by position: type first, title second, url fourth, agent last. Several
// neighbouring members are optional strings, so reordering them in ImportTab would still compile
// here and silently put values in the wrong member.
ImportTab terminal(std::optional<ImportAgent> agent = std::nullopt) {
  return {"terminal", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::move(agent)};
}

// ---------------------------------------------------------------- writing

TEST(ImportRecords, WrittenWithSortedKeysAndNulls) {
  // Absent optionals are written as explicit nulls, not left out, at both the workspace and the
  // tab level.
  const ImportWorkspace w{"w", std::nullopt, ImportLayout::Pane{{terminal()}, 0, false}};
  EXPECT_EQ(written(w),
            R"({"folder":null,"layout":{"focused":false,"selected":0,"tabs":[{"agent":null,"command":null,)"
            R"("cwd":null,"title":null,"type":"terminal","url":null}],"type":"pane"},"title":"w"})");

  ImportTab browser{"browser", "Docs", std::nullopt, "https://example.com/", std::nullopt, std::nullopt};
  ImportTab claude = terminal(ImportAgent{"claude", "abc", {}});
  claude.cwd = "/src";
  // One split with two different panes covers the remaining written forms: an agent whose empty
  // args still appear as [], a set folder, and a selected index of 3 over a single tab, which is
  // written as it stands. The ratio 0.25 has an exact binary form, so neither the text nor the
  // comparison after reading back depends on rounding.
  const ImportWorkspace nested{
      "two", "Work",
      ImportLayout::Split{SplitDirection::Vertical, 0.25f, ImportLayout(ImportLayout::Pane{{claude}, 0, true}),
                          ImportLayout(ImportLayout::Pane{{browser}, 3, false})}};
  EXPECT_EQ(written(nested),
            R"({"folder":"Work","layout":{"direction":"vertical","first":{"focused":true,"selected":0,"tabs":[)"
            R"({"agent":{"agent":"claude","args":[],"id":"abc"},"command":null,"cwd":"/src","title":null,)"
            R"("type":"terminal","url":null}],"type":"pane"},"ratio":0.25,"second":{"focused":false,"selected":3,)"
            R"("tabs":[{"agent":null,"command":null,"cwd":null,"title":"Docs","type":"browser",)"
            R"("url":"https://example.com/"}],"type":"pane"},"type":"split"},"title":"two"})");
  // The nulls written for absent members have to read back as absent optionals for this to hold,
  // and the out-of-range selected index has to survive unchanged.
  EXPECT_EQ(read(written(nested)), nested);
}

// ---------------------------------------------------------------- reading

TEST(ImportRecords, ReadsWithDefaults) {
  // Leaves out everything optional: folder becomes absent, selected 0 and focused false, and the
  // tab needs nothing but its type.
  const auto w = read(R"({"title":"w","layout":{"type":"pane","tabs":[{"type":"terminal"}]}})");
  EXPECT_EQ(w, (ImportWorkspace{"w", std::nullopt, ImportLayout::Pane{{terminal()}, 0, false}}));
  // A null folder reads the same as a missing one, and an empty tab list is accepted. Comparing
  // with a bare Pane{} also ties the reader's defaults to the struct's own.
  EXPECT_EQ(read(R"({"title":"w","folder":null,"layout":{"type":"pane","tabs":[]}})"),
            (ImportWorkspace{"w", std::nullopt, ImportLayout::Pane{}}));

  // The reader takes any string as a tab type, here "x"; it does not check it against the types
  // used elsewhere. The agent gives no args, which reads as an empty list.
  const auto agent = read(
      R"({"title":"w","layout":{"type":"pane","tabs":[{"type":"x","agent":{"agent":"claude","id":"abc"}}]}})");
  const auto& tab = std::get<ImportLayout::Pane>(agent.layout).tabs.at(0);
  EXPECT_EQ(tab.type, "x");
  EXPECT_EQ(tab.agent, (ImportAgent{"claude", "abc", {}}));
  // Args that were missing on input come back as an explicit empty list, not as null.
  EXPECT_NE(written(agent).find(R"("args":[])"), std::string::npos);

  // Key order carries no meaning; unknown members are ignored at every
  // level, and so are the other variant's.
  const auto ignored = read(R"({"x":1,"layout":{"tabs":[{"type":"terminal","y":[]}],"pane":5,"type":"split",)"
                            R"("direction":"horizontal","second":{"selected":7,"focused":true,"type":"pane","z":{},)"
                            R"("tabs":[{"agent":{"id":"i","extra":0,"agent":"a","args":["-v"]},"type":"t"}]},)"
                            R"("ratio":1,"first":{"ratio":"no","type":"pane","tabs":[]}},"title":"w","folder":"F"})");
  // The outer "type" follows "tabs" and "pane" in the text, so the variant cannot be settled by
  // the first members met. Once it is known, the other variant's members are not even
  // type-checked: "ratio":"no" inside a pane and "pane":5 inside a split both pass. The integer
  // ratio 1 becomes 1.0f.
  const ImportWorkspace want{
      "w", "F",
      ImportLayout::Split{SplitDirection::Horizontal, 1.0f, ImportLayout(ImportLayout::Pane{}),
                          ImportLayout(ImportLayout::Pane{{ImportTab{"t", std::nullopt, std::nullopt, std::nullopt,
                                                                     std::nullopt, ImportAgent{"a", "i", {"-v"}}}},
                                                          7, true})}};
  EXPECT_EQ(ignored, want);
}

TEST(ImportRecords, ReadFailures) {
  const std::string pane = R"({"type":"pane","tabs":[{"type":"terminal"}]})";
  auto ws = [&](std::string layout) { return R"({"title":"w","layout":)" + layout + "}"; };
  auto tab = [&](std::string t) { return ws(R"({"type":"pane","tabs":[)" + t + "]}"); };
  // The members text has to start with a comma, because the type is already written before it.
  auto split = [&](std::string members) { return ws(R"({"type":"split")" + members + "}"); };
  // The row for a missing second side cuts this text at `,"second"`, so the first side must stay
  // in front and the key must keep this exact spelling.
  const std::string both = R"(,"first":)" + pane + R"(,"second":)" + pane;
  // Failure texts carry no path, so an error deep in the tree reads like one at the top. Where
  // several members are missing, one is named: a nested {"type":"split"} reports `direction`,
  // though its ratio and both sides are missing too. "Invalid value" means the right kind of
  // number but out of range, as with -1 for a u64 or 1e39, beyond the largest f32 of about 3.4e38;
  // 1.5 for a u64 is an "invalid type".
  const std::string cases[][2] = {
      {ws(pane), "ok"},
      {"3", "invalid type: integer `3`, expected struct ImportWorkspace"},
      {"null", "invalid type: null, expected struct ImportWorkspace"},
      {R"({"layout":)" + pane + "}", "missing field `title`"},
      {R"({"title":"w"})", "missing field `layout`"},
      {R"({"title":5,"layout":)" + pane + "}", "invalid type: integer `5`, expected a string"},
      {R"({"title":"w","folder":{},"layout":)" + pane + "}", "invalid type: map, expected a string"},
      {ws(R"("pane")"), "invalid type: string \"pane\", expected internally tagged enum ImportLayout"},
      {ws("{}"), "missing field `type`"},
      {ws(R"({"type":true,"tabs":[]})"), "invalid type: boolean `true`, expected variant identifier"},
      {ws(R"({"type":"leaf","tabs":[]})"), "unknown variant `leaf`, expected `pane` or `split`"},
      {ws(R"({"type":"pane"})"), "missing field `tabs`"},
      {ws(R"({"type":"pane","tabs":{}})"), "invalid type: map, expected a sequence"},
      {ws(R"({"type":"pane","tabs":[],"selected":-1})"), "invalid value: integer `-1`, expected u64"},
      {ws(R"({"type":"pane","tabs":[],"selected":1.5})"), "invalid type: floating point `1.5`, expected u64"},
      {ws(R"({"type":"pane","tabs":[],"selected":7})"), "ok"},
      {ws(R"({"type":"pane","tabs":[],"focused":1})"), "invalid type: integer `1`, expected a boolean"},
      {tab("1"), "invalid type: integer `1`, expected struct ImportTab"},
      {tab("{}"), "missing field `type`"},
      {tab(R"({"type":"terminal","cwd":7})"), "invalid type: integer `7`, expected a string"},
      {tab(R"({"type":"terminal","agent":"claude"})"), "invalid type: string \"claude\", expected struct ImportAgent"},
      {tab(R"({"type":"terminal","agent":{"agent":"claude"}})"), "missing field `id`"},
      {tab(R"({"type":"terminal","agent":{"id":"abc"}})"), "missing field `agent`"},
      {tab(R"({"type":"terminal","agent":{"agent":"claude","id":"abc","args":[1]}})"),
       "invalid type: integer `1`, expected a string"},
      {tab(R"({"type":"terminal","title":null,"cwd":null,"url":null,"command":null,"agent":null})"), "ok"},
      {split(both.substr(0, both.find(R"(,"second")")) + R"(,"direction":"vertical","ratio":0.5)"),
       "missing field `second`"},
      {split(both + R"(,"direction":"vertical")"), "missing field `ratio`"},
      {split(both + R"(,"ratio":0.5)"), "missing field `direction`"},
      {split(both + R"(,"direction":"diagonal","ratio":0.5)"),
       "unknown variant `diagonal`, expected `horizontal` or `vertical`"},
      {split(both + R"(,"direction":"vertical","ratio":"0.5")"), "invalid type: string \"0.5\", expected f32"},
      {split(both + R"(,"direction":"vertical","ratio":1e39)"), "invalid value: floating point `1e39`, expected f32"},
      {split(R"(,"first":"x","second":{},"direction":"vertical","ratio":0.5)"),
       "invalid type: string \"x\", expected internally tagged enum ImportLayout"},
      {split(R"(,"first":)" + pane + R"(,"second":{"type":"split"},"direction":"vertical","ratio":0.5)"),
       "missing field `direction`"},
  };
  // Each row runs through both readers and must give one text for both, so inputs on which they
  // differ, such as repeated keys, belong in the duplicates test instead.
  for (const auto& [text, result] : cases) {
    EXPECT_EQ(from_params<ImportWorkspace>(text), result) << text;
    // Text read through the scanned tree gives the same texts.
    EXPECT_EQ(testing::buffered<ImportWorkspace>(text), result) << text;
  }
}

TEST(ImportRecords, DuplicateMembersInText) {
  // Params arrive as a generic value, where a repeated key has already kept
  // its last value; a text reader sees the repeat.
  const Case cases[] = {
      {R"({"title":"a","title":"b","layout":{"type":"pane","tabs":[]}})", "duplicate field `title`"},
      {R"({"title":"a","layout":{"type":"pane","type":"pane","tabs":[]}})", "duplicate field `type`"},
      {R"({"title":"a","layout":{"type":"pane","tabs":[{"type":"a","url":"u","url":"v"}]}})",
       "duplicate field `url`"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::buffered<ImportWorkspace>(c.text), c.result) << c.text;
  // Reuses the first row, so the repeated title must stay at index 0: the text that one reader
  // refuses gives "b" here.
  EXPECT_EQ(read(cases[0].text).title, "b");
}

TEST(ImportRecords, ValuesBuiltInCodeReadLikeText) {
  // Plain int literals are stored by nlohmann::json as signed integers, so the reader must accept
  // a signed 2 where a u64 is wanted and refuse only the negative one. Empty tab lists are spelled
  // json::array() because bare braces would make a null.
  nlohmann::json v = {{"title", "w"},
                      {"layout",
                       {{"type", "split"},
                        {"direction", "horizontal"},
                        {"ratio", 1},
                        {"first", {{"type", "pane"}, {"tabs", nlohmann::json::array()}, {"selected", 2}}},
                        {"second", {{"type", "pane"}, {"tabs", nlohmann::json::array()}, {"selected", -2}}}}}};
  EXPECT_EQ(from_value<ImportWorkspace>(v).error().full(), "invalid value: integer `-2`, expected u64");
  // A whole number held as floating point is still refused; the reader goes by the stored kind,
  // not by whether the value would fit.
  v["layout"]["second"]["selected"] = 2.0;
  EXPECT_EQ(from_value<ImportWorkspace>(v).error().full(), "invalid type: floating point `2.0`, expected u64");
  v["layout"]["second"]["selected"] = std::int64_t{2};
  // Asserted rather than expected, because the next line dereferences the result.
  ASSERT_TRUE(from_value<ImportWorkspace>(v));
  EXPECT_EQ(std::get<ImportLayout::Split>(from_value<ImportWorkspace>(v)->layout).ratio, 1.0f);
}

// ---------------------------------------------------------------- helpers

TEST(ImportRecords, TabsDepthFirst) {
  auto tab = [](std::string title) {
    return ImportTab{"terminal", std::move(title), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  };
  auto pane = [](std::vector<ImportTab> tabs) { return ImportLayout(ImportLayout::Pane{std::move(tabs), 0, false}); };
  // The tree is ((ab | empty) | (c | de)). The empty pane sits in the middle, so the walk must
  // pass over it and go on to the second side.
  const ImportLayout l = ImportLayout::Split{
      SplitDirection::Horizontal, 0.5f,
      ImportLayout(ImportLayout::Split{SplitDirection::Vertical, 0.5f, pane({tab("a"), tab("b")}), pane({})}),
      ImportLayout(ImportLayout::Split{SplitDirection::Vertical, 0.5f, pane({tab("c")}), pane({tab("d"), tab("e")})})};
  // Joining the titles checks order and count in one comparison: a tab skipped, repeated or
  // visited out of turn changes the string.
  std::string order;
  for (const ImportTab* t : l.tabs()) order += *t->title;
  EXPECT_EQ(order, "abcde");
  EXPECT_TRUE(pane({}).tabs().empty());
}

// Arguments made up of plain characters stay bare, while others are wrapped in single quotes,
// inside which a shell expands nothing. A single quote cannot appear there, so it is written by
// closing, escaping and reopening: it's becomes 'it'\''s'. An empty argument becomes '', as it
// would otherwise vanish from the command line. Tabs, line feeds and non-ASCII letters are quoted
// but kept as they are.
TEST(ImportRecords, ResumeCommand) {
  const struct {
    std::vector<std::string> args;
    const char* command;
  } cases[] = {
      {{}, "claude --resume abc"},
      {{"--model", "opus", "--add-dir", "/a b", "it's", ""},
       R"(claude --resume abc --model opus --add-dir '/a b' 'it'\''s' '')"},
      {{"--x=a/b.c:d@e%f+g,h_i-J9"}, "claude --resume abc --x=a/b.c:d@e%f+g,h_i-J9"},
      {{"~", "$HOME", "a*b", "`id`", "a;b", "\"q\"", "back\\slash"},
       R"(claude --resume abc '~' '$HOME' 'a*b' '`id`' 'a;b' '"q"' 'back\slash')"},
      {{"é", "tab\there", "line\nfeed", "''"}, "claude --resume abc 'é' 'tab\there' 'line\nfeed' ''\\'''\\'''"},
      {{"--permission-mode", "plan", "--dangerously-skip-permissions"},
       "claude --resume abc --permission-mode plan --dangerously-skip-permissions"},
  };
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces.
  for (const auto& c : cases) EXPECT_EQ((ImportAgent{"claude", "abc", c.args}.resume_command()), c.command);
  // Session ids the reader accepts stay bare; no other text reaches the shell
  // as syntax.
  EXPECT_EQ((ImportAgent{"claude", "0f1e-AB", {}}.resume_command()), "claude --resume 0f1e-AB");
  // The id is quoted by the same rule as the arguments, so the semicolon, spaces and tilde stay
  // within one word after --resume.
  EXPECT_EQ((ImportAgent{"claude", "x; rm -rf ~", {}}.resume_command()), "claude --resume 'x; rm -rf ~'");
}

}  // namespace
}  // namespace tarn_proto::kelp

// The import command's pieces that need no daemon: what it prints, how it
// quotes for a shell and which hosts it refuses, how it runs kelp and reads
// its export, and how it waits for agents to go.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent_test_util.hpp"
#include "tarn/commands/commands.hpp"
#include "tarn/import/import.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/stand_in_import.hpp"

namespace {

using namespace tarn::import;
using tarn::agent_testing::ScopedEnv;
using tarn::agent_testing::TempDir;
using Json = nlohmann::json;

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails and shows it.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Checks the exact quoted form first, then passes harder texts through a real shell.
TEST(ImportShell, QuotesEveryTextForAPosixShell) {
  // The quote ends before the apostrophe, `\'` supplies it, and a new quote begins: 'it' then \'
  // then 's'.
  EXPECT_EQ(sh_quote("it's"), R"('it'\''s')");
  // Without the pair of quotes an empty text would vanish from the command line and shift the
  // arguments after it.
  EXPECT_EQ(sh_quote(""), "''");
  EXPECT_EQ(sh_quote(R"({"t":"a\nb"})"), R"('{"t":"a\nb"}')");  // JSON escapes travel as they are
  // Whatever the text, the shell reads it back unchanged and runs none of it.
  TempDir dir;
  const std::string marker = (dir.path / "ran").string();
  // Command substitution in both spellings, a newline with quotes and a backslash, a text that
  // closes the quote itself, and the two characters a shell would expand, `*` and `~`.
  for (const std::string& text : std::vector<std::string>{"it's", "", "$(touch " + marker + ")", "`touch " + marker + "`", "a\nb 'c' \\ \"d\"",
                                 "'; touch " + marker + "; '", "*", "~"}) {
    // printf %s prints its argument as it is, without a newline and without reading backslashes,
    // so the output can be compared directly.
    auto r = run_program({"/bin/sh", "-c", "printf %s " + sh_quote(text)});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out, text);
  }
  // The texts that hold a command would create this file if the shell ran them.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ImportShell, RefusesHostsSshWouldReadAsOptionsOrSplit) {
  // The result is an optional reason, empty for a host that may be used. Ports, user names and
  // bracketed IPv6 addresses pass.
  for (const char* host : {"box", "me@box.example", "box:2222", "[::1]"}) EXPECT_FALSE(refused_host(host)) << host;
  // Beside a leading "-", the empty name, white space and control characters are refused. \x7f is
  // DEL, a control character above the printable range.
  for (const char* host : {"-oProxyCommand=touch /tmp/x", "-p", "", "a b", "a\tb", "box\n-oX=y", "a\x7f"})
    EXPECT_TRUE(refused_host(host)) << host;
  EXPECT_EQ(*refused_host("-oProxyCommand=x"), R"(the host "-oProxyCommand=x" begins with "-")");
  EXPECT_EQ(*refused_host("a b"), R"(the host "a b" holds white space or control characters)");
  // Refused before ssh is even looked for.
  auto r = ssh("-oProxyCommand=x", "true");
  ASSERT_FALSE(r);
  // The error has the "ssh HOST: " prefix and then the reason from refused_host().
  EXPECT_EQ(r.error().full(), R"(ssh -oProxyCommand=x: the host "-oProxyCommand=x" begins with "-")");
}

TEST(ImportPrint, OutcomeLinesSummaryAndJson) {
  // An outcome and the exact text expected for it.
  struct Case {
    tarn::import::Outcome o;
    std::string lines;
  };
  // The status fills a column nine wide, and a reason goes on a line of its own with the same
  // indent. " on HOST" is left out for "this mac". A planned workspace has no number yet, which
  // leaves three spaces after its title. Agents read "1 Claude" unless the workspace moved, then
  // "1/2 Claude resumed". Skipped ones show no tab count.
  const std::vector<Case> cases = {
      {{.title = "api", .host = "this mac", .status = "planned", .tabs = 3}, "planned  api   3 tab(s)\n"},
      {{.title = "api", .host = "this mac", .status = "planned", .tabs = 3, .agents = 1},
       "planned  api   3 tab(s), 1 Claude\n"},
      {{.title = "web", .host = "box", .status = "copied", .workspace = "workspace:4", .tabs = 2, .agents = 1},
       "copied   web on box  workspace:4 2 tab(s), 1 Claude\n"},
      {{.title = "api", .host = "this mac", .status = "moved", .workspace = "workspace:1", .tabs = 3, .agents = 2,
        .agents_resumed = 1},
       "moved    api  workspace:1 3 tab(s), 1/2 Claude resumed\n"},
      {{.title = "api", .host = "this mac", .status = "moved", .reason = "not resumed", .workspace = "workspace:1",
        .tabs = 1},
       "moved    api  workspace:1 1 tab(s)\n         not resumed\n"},
      {{.title = "api", .host = "box", .status = "skipped", .reason = "tarn is not installed on box", .tabs = 1},
       "skipped  api on box  \n         tarn is not installed on box\n"},
      // Text from the export cannot drive the terminal it is printed on.
      {{.title = "a\x1b]0;x\ab", .host = "this mac", .status = "skipped", .reason = "r\x1b[2J", .tabs = 1},
       "skipped  a\\u{1b}]0;x\\u{7}b  \n         r\\u{1b}[2J\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_lines(c.o), c.lines) << c.lines;

  std::vector<tarn::import::Outcome> all;
  for (const auto& c : cases) all.push_back(c.o);
  // The seven cases are two planned, one copied, two moved and two skipped. The planned ones
  // appear in no total.
  EXPECT_EQ(summary_line(all, false), "\n2 moved, 1 copied, 2 skipped\n");
  EXPECT_EQ(summary_line({}, true), "\n0 moved, 0 copied, 0 skipped (dry run: nothing changed)\n");

  // Index 2 is "web" on "box", so a case inserted before it changes what is checked here. The
  // empty reason is left out of the JSON, while the agent counts are written even when zero.
  EXPECT_EQ(tarn::commands::pretty_json(to_json(cases[2].o)),
            "{\n  \"agents\": 1,\n  \"agents_resumed\": 0,\n  \"host\": \"box\",\n  \"status\": \"copied\",\n"
            "  \"tabs\": 2,\n  \"title\": \"web\",\n  \"workspace\": \"workspace:4\"\n}");
  // A skipped workspace was not built, so it has no "workspace" member.
  const Json skipped = to_json(cases[5].o);
  EXPECT_FALSE(skipped.contains("workspace"));
  EXPECT_FALSE(skipped.contains("left_out"));
  EXPECT_FALSE(skipped.contains("not_loaded"));
  EXPECT_EQ(skipped["reason"], "tarn is not installed on box");

  // What the daemon left out or could not load, as members of their own.
  const tarn::import::Outcome noted{
      .title = "web",
      .host = "this mac",
      .status = "copied",
      .reason = "left out a tab; surface:3 could not load",
      .workspace = "workspace:2",
      .tabs = 2,
      .left_out = Json::array({{{"message", "left out a tab"}, {"url", "javascript:x"}}}),
      .not_loaded = Json::array({{{"message", "surface:3 could not load"}, {"surface", "surface:3"}}})};
  // The printed form takes its second line from the reason alone. The two lists add nothing here
  // and show up in the JSON below.
  EXPECT_EQ(outcome_lines(noted), "copied   web  workspace:2 2 tab(s)\n         left out a tab; surface:3 could not load\n");
  EXPECT_EQ(tarn::commands::pretty_json(to_json(noted)),
            "{\n  \"agents\": 0,\n  \"agents_resumed\": 0,\n  \"host\": \"this mac\",\n"
            "  \"left_out\": [\n    {\n      \"message\": \"left out a tab\",\n      \"url\": \"javascript:x\"\n    }\n  ],\n"
            "  \"not_loaded\": [\n    {\n      \"message\": \"surface:3 could not load\",\n"
            "      \"surface\": \"surface:3\"\n    }\n  ],\n"
            "  \"reason\": \"left out a tab; surface:3 could not load\",\n  \"status\": \"copied\",\n  \"tabs\": 2,\n"
            "  \"title\": \"web\",\n  \"workspace\": \"workspace:2\"\n}");
}

// A session id no other test's process carries.
std::string unique_id() {
  // The pid keeps apart test processes that run at the same time, the counter the calls within
  // one: zq-4321-0, then zq-4321-1.
  static std::atomic<int> n{0};
  return "zq-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

TEST(ImportAgents, WaitsUntilNoProcessNamesAnId) {
  // As a regular expression [a]bc-123 matches "abc-123", but not its own spelling. A process that
  // carries the pattern on its command line is therefore not found by it.
  EXPECT_EQ(own_line_proof_pattern("abc-123"), "[a]bc-123");
  // With no ids there is nothing to wait for, so even a limit of zero gives true.
  EXPECT_TRUE(wait_agents_gone(std::nullopt, {}, std::chrono::milliseconds(0)));
  const std::string gone = unique_id(), live = unique_id();
  // The ids of processes that are gone pass at once.
  EXPECT_TRUE(wait_agents_gone(std::nullopt, {gone, unique_id()}, std::chrono::milliseconds(0)));
  pid_t claude = tarn_test::start_claude({"--resume", live});
  ASSERT_GT(claude, 0);
  // A new process may not show its command line at once. Without this wait the check below could
  // look too early and find nothing.
  ASSERT_TRUE(tarn_test::eventually(
      [&] { return run_program({"pgrep", "-f", "--", live}).value_or(ProgramOutput{}).status == 0; },
      std::chrono::seconds(5)));
  // One still running keeps the answer false until the limit, whatever its place.
  EXPECT_FALSE(wait_agents_gone(std::nullopt, {gone, live}, std::chrono::milliseconds(300)));
  // False means the process was still alive until this call: waiting for an agent watches it and
  // does not end it.
  EXPECT_FALSE(tarn_test::end_claude(claude));
  // The same ids pass with no time to wait, so the earlier answer came from the live process
  // alone.
  EXPECT_TRUE(wait_agents_gone(std::nullopt, {gone, live}, std::chrono::milliseconds(0)));
}

// Members are built in the order declared, so the directories exist before the variables take
// their paths, and they are destroyed in reverse, so the variables go first.
class ImportKelpProgram : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir tmp;
  ScopedEnv program{"KELP_BUNDLED_CLI_PATH", tarn_test::stand_in_kelp().c_str()};
  ScopedEnv work{"TARN_STAND_IN_KELP_DIR", dir.path.c_str()};
  ScopedEnv temp{"TMPDIR", tmp.path.c_str()};

  // The name may contain a directory, as in "hosts/slow", but that directory must already exist.
  void put(const std::string& name, const std::string& text) { std::ofstream(dir.path / name) << text; }
};

TEST_F(ImportKelpProgram, RunsQuietlyAndReportsFailures) {
  auto out = kelp({"sidebar-state", "--workspace", "W1"});
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(*out, "claude_code=idle\n");
  auto bad = kelp({"no-such", "command"});
  ASSERT_FALSE(bad);
  // The message joins the arguments as they were passed and then gives what the program printed.
  EXPECT_EQ(bad.error().full(), "kelp no-such command: stand-in kelp: unexpected arguments");
  // The recorder puts the environment setting before the arguments, which shows that kelp is run
  // with KELP_QUIET=1.
  EXPECT_EQ(tarn_test::recorded_calls(dir.path).at(0),
            (std::vector<std::string>{"KELP_QUIET=1", "sidebar-state", "--workspace", "W1"}));

  // Nothing at the named path: the bundled one, then the search path.
  ScopedEnv missing("KELP_BUNDLED_CLI_PATH", (dir.path / "nothing-here").c_str());
  // PATH is narrowed to an empty directory, so a kelp installed on the machine running the test is
  // not found there.
  ScopedEnv path("PATH", tmp.path.c_str());
  // The bare name leaves the lookup to the search path, and the failure shows up when the program
  // is started.
  EXPECT_EQ(kelp_program(), "kelp");
  auto none = kelp({"sidebar-state"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "running kelp (is kelp installed?): No such file or directory (os error 2)");
  EXPECT_FALSE(agent_running("W1"));  // a failed probe counts as idle
}

TEST_F(ImportKelpProgram, ProgramsThatHangFloodOrSayNothingEndWithAClearMessage) {
  // ssh reaches one host, "slow", whose commands run here.
  ScopedEnv ssh_dir("TARN_STAND_IN_SSH_DIR", dir.path.c_str());
  std::filesystem::create_directories(dir.path / "bin");
  std::filesystem::create_directories(dir.path / "hosts");
  std::filesystem::create_symlink(tarn_test::stand_in_ssh(), dir.path / "bin" / "ssh");
  // The file's existence makes the host known. Being empty, it changes no variable.
  put("hosts/slow", "");
  const std::string search = (dir.path / "bin").string() + ":" + std::getenv("PATH");
  ScopedEnv path("PATH", search.c_str());
  const auto short_limit = std::chrono::milliseconds(300);
  // A run that succeeds by mistake becomes "no failure", which matches no expected start and so
  // fails with a readable text.
  const auto message = [](const tarn_proto::Result<std::string>& r) { return r ? "no failure" : r.error().full(); };
  struct Case {
    std::string name;
    std::string file, content;  // how the stand-in kelp misbehaves
    // Held as a function because the file that sets the misbehaviour must be written before the
    // program runs.
    std::function<std::string()> run;
    std::string starts, ends;  // of the message
  };
  const std::vector<Case> cases = {
      {"kelp never ends", "hang", "", [&] { return message(kelp({"sidebar-state", "--workspace", "W1"}, short_limit)); },
       "kelp sidebar-state --workspace W1: ran longer than 0.3 s; stopped", ""},
      {"kelp fails and says nothing", "fail-quietly", "",
       [&] { return message(kelp({"sidebar-state", "--workspace", "W1"})); },
       "kelp sidebar-state --workspace W1: exited with status 3 and printed nothing", ""},
      {"kelp floods its error output", "flood-stderr", "64",
       [&] { return message(kelp({"sidebar-state", "--workspace", "W1"})); }, "kelp sidebar-state --workspace W1: …",
       "the reason comes last"},
      {"a command on a host never ends", "", "",
       [&] {
         // One sleep in the background and one in front, so stopping the command has to deal with
         // more than one process. A limit that runs out comes back as a result, which
         // failure_text() puts into words.
         auto r = ssh("slow", "sleep 1000 & sleep 1000", short_limit);
         return r ? failure_text(*r) : r.error().full();
       },
       "ran longer than 0.3 s; stopped", ""},
      {"a program prints past the bound", "", "",
       [&] {
         // 70,000,000 bytes are just over the bound of 64 MiB, which is 67,108,864. The size is
         // appended so that a failed check shows how much was kept.
         auto r = run_program({"sh", "-c", "head -c 70000000 /dev/zero"});
         return r ? failure_text(*r) + " " + std::to_string(r->out.size()) : r.error().full();
       },
       "printed more than 64 MiB; stopped", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.file.empty()) put(c.file, c.content);
    const std::string got = c.run();
    // Taken away again so that the next case does not meet the same misbehaviour.
    if (!c.file.empty()) std::filesystem::remove(dir.path / c.file);
    EXPECT_TRUE(got.starts_with(c.starts)) << got.substr(0, 300);
    // An empty `ends` matches any text, so those cases check just the start.
    EXPECT_TRUE(got.ends_with(c.ends)) << got.substr(got.size() > 300 ? got.size() - 300 : 0);
    // Only the end of what a program wrote is kept for its message.
    EXPECT_LE(got.size(), c.starts.size() + kErrorTail + 64);
  }
  // What never ended went with its whole group, children included.
  std::ifstream hung(dir.path / "hang-pids");
  // Counts the pids read. Without the check after the loop, a missing or empty file would pass
  // with nothing examined.
  int n = 0;
  // Polled, because a process that was told to stop may take a moment to disappear.
  for (pid_t pid; hung >> pid; ++n) EXPECT_TRUE(tarn_test::eventually([&] { return !tarn_test::running(pid); })) << pid;
  EXPECT_EQ(n, 2);
}

TEST_F(ImportKelpProgram, ReadsClaudeActivityFromTheSidebar) {
  struct Case {
    std::string sidebar;
    bool running;
  };
  // The value counts as running whatever its case and with text after it, and spaces and "\r"
  // around the line do no harm. The key has to be claude_code: "status=running" on another line
  // leaves the answer at idle.
  const std::vector<Case> cases = {
      {"claude_code=Running\n", true},
      {"title=x\r\n  claude_code=running (tool use)\r\n", true},
      {"claude_code=idle\nstatus=running\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    put("sidebar-W1", c.sidebar);
    EXPECT_EQ(agent_running("W1"), c.running) << c.sidebar;
  }
}

// Checks the kelp call, the directory the export goes through and what is left of it, for an
// export that works and one that fails.
TEST_F(ImportKelpProgram, ExportsIntoAPrivateDirectoryAndCleansUp) {
  put("export.json", R"( {"windows": []} )");
  // std::nullopt means that no file was given, so kelp is asked for the export.
  auto doc = read_export(std::nullopt);
  ASSERT_TRUE(doc) << doc.error().full();
  EXPECT_EQ(*doc, Json::parse(R"({"windows": []})"));
  auto calls = tarn_test::recorded_calls(dir.path);
  ASSERT_EQ(calls.size(), 1u);
  // The setting, restore-session, --export, the path and --force, so the path is at index 3.
  ASSERT_EQ(calls[0].size(), 5u);
  EXPECT_EQ(calls[0][1], "restore-session");
  const std::filesystem::path file = calls[0][3];
  EXPECT_EQ(file.filename(), "session.json");
  // Two levels up from session.json is TMPDIR, so the directory between them was made for this
  // export.
  EXPECT_EQ(file.parent_path().parent_path(), tmp.path);
  EXPECT_TRUE(file.parent_path().filename().string().starts_with("tarn-kelp-import-"));
  EXPECT_EQ(slurp(dir.path / "export-dir-mode"), "700 dir");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path));

  put("export-fails", "");
  auto failed = read_export(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().full().starts_with("kelp restore-session --export " + tmp.path.string() + "/tarn-kelp-import-"));
  EXPECT_TRUE(failed.error().full().ends_with("/session.json --force: no session to export"));
  // The failed export leaves nothing behind either.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
}

TEST_F(ImportKelpProgram, ReadsAGivenFileInstead) {
  put("mine.json", R"({"windows": [1]})");
  auto doc = read_export((dir.path / "mine.json").string());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["windows"][0], 1);
  EXPECT_TRUE(tarn_test::recorded_calls(dir.path).empty());  // kelp is not asked

  // Cut off inside the array, so the file can be read but not parsed.
  put("broken.json", R"({"windows": [)");
  auto broken = read_export((dir.path / "broken.json").string());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().full().starts_with("reading the kelp export: ")) << broken.error().full();
  put("trailing.json", R"({} {})");
  // A complete document followed by another is refused too: the whole text has to be one JSON
  // value.
  EXPECT_FALSE(read_export((dir.path / "trailing.json").string()));

  auto missing = read_export("no/such/export.json");
  ASSERT_FALSE(missing);
  // A file that cannot be opened is named by the path as given, unlike a file that opens but does
  // not parse.
  EXPECT_EQ(missing.error().full(), "reading no/such/export.json: No such file or directory (os error 2)");
}

}  // namespace

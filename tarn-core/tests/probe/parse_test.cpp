// The probes' pure parts: readers of ps, lsof, gh and git output, rollout
// paths, window tags, the resume record of a live window, the caches and
// the tree helpers.

#include "tarn_core/probe/probe.hpp"
#include "probe/print.hpp"

#include "probe/internal.hpp"
#include "tarn_proto/utf8.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tarn_core::tree {
// GoogleTest finds PrintTo by argument-dependent lookup, so both printers must sit in the
// namespace of the types they print.
inline void PrintTo(const AgentSession& s, std::ostream* os) { *os << s.agent << ":" << s.id; }
// Either half of a record may be absent and then prints as "-": an agent without a directory gives
// "{cwd -, agent codex:x-2}".
inline void PrintTo(const TermResume& r, std::ostream* os) {
  *os << "{cwd " << r.cwd.value_or("-") << ", agent "
      << (r.agent ? r.agent->agent + ":" + r.agent->id : std::string("-")) << "}";
}
}  // namespace tarn_core::tree

namespace {

using namespace tarn_core;
using namespace std::chrono_literals;
using probe::Pid;
using probe::ProcessTable;
using tarn_proto::PullRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// A cache hit holding `v` (which may itself be "nothing").
template <class T>
std::optional<std::optional<T>> hit(std::optional<T> v) {
  // in_place makes the outer optional hold a value whatever v is. So hit<T>(std::nullopt) is a
  // remembered "nothing", which must differ from a bare std::nullopt, the answer for a missing or
  // expired entry.
  return std::optional<std::optional<T>>(std::in_place, std::move(v));
}

// The ordered copy can be compared with a std::set literal and prints in pid order when an
// expectation fails.
std::set<Pid> sorted(const std::unordered_set<Pid>& s) { return {s.begin(), s.end()}; }

// A cut-off but so far valid prefix becomes one replacement, while a byte that can neither start
// nor continue a character gets one of its own. E2 82 gives one; E0 80 80 gives three, because 80
// may not follow E0, which leaves E0 alone and two stray continuation bytes.
TEST(ProbeText, RepairsBrokenUtf8OneReplacementPerMaximalSubpart) {
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    // Owning strings rather than C strings, because the last case holds a NUL byte and needs its
    // explicit length of 3.
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // valid two- and four-byte
      {"a\xFF" "b", "a" + R + "b"},
      {"\x80\x80", R + R},                  // stray continuation bytes
      {"\xE2\x82", R},                      // truncated at the end
      {"\xE2\x82x", R + "x"},               // truncated before ASCII
      {"\xF0\x9F\x98", R},                  // truncated four-byte
      {"\xC0\xAF", R + R},                  // overlong
      {"\xE0\x80\x80", R + R + R},          // overlong three-byte
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xF5", R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // PrintToString escapes the raw bytes, so a failing case with invalid UTF-8 stays readable.
  for (const auto& c : cases)
    EXPECT_EQ(tarn_proto::utf8::repair(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(ProbeText, SplitsFieldsAtUnicodeWhiteSpace) {
  using probe::detail::split_fields;
  // A run of blanks is one separator, and blanks at either end produce no empty field; ps pads its
  // columns, so the parsers rely on this.
  EXPECT_THAT(split_fields("  1   0  "), ElementsAre("1", "0"));
  // The literal is split after \x0B because a hex escape takes every hex digit that follows, and
  // "c" is one.
  EXPECT_THAT(split_fields("a\tb\x0B" "c\r"), ElementsAre("a", "b", "c"));
  // No-break, ideographic and narrow no-break spaces.
  EXPECT_THAT(split_fields("a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xAF" "d"),
              ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(split_fields("caf\xC3\xA9"), ElementsAre("caf\xC3\xA9"));  // é is no space
  EXPECT_THAT(split_fields(""), IsEmpty());
  EXPECT_THAT(split_fields(" \t "), IsEmpty());
}

// One leading plus sign and leading zeros are accepted. 4294967295 is the largest value that fits,
// and one more gives nothing instead of wrapping to 0. Blanks are not trimmed, so " 1" fails and
// callers must split the text first.
TEST(ProbeParse, UnsignedNumbers) {
  struct Case {
    std::string_view in;
    std::optional<std::uint32_t> out;
  } cases[] = {
      {"0", 0},           {"+7", 7},  {"0042", 42}, {"4294967295", 4294967295u},
      {"4294967296", {}}, {"+", {}},  {"-", {}},    {"-1", {}},
      {"++1", {}},        {"1x", {}}, {"", {}},     {" 1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(probe::parse_u32(c.in), c.out) << c.in;
}

// The last colon counts because an IPv6 address has colons of its own: "[::1]:3000" gives 3000.
// Text without a colon is read whole. 65536 does not fit a port and is refused rather than wrapped
// to 0, and a service name such as "http" gives nothing.
TEST(ProbeParse, PortOfTakesTheNumberAfterTheLastColon) {
  struct Case {
    std::string_view in;
    std::optional<probe::Port> out;
  } cases[] = {
      {"*:8080", 8080}, {"[::1]:3000", 3000}, {"[::]:8080", 8080}, {"127.0.0.1:+80", 80}, {"8080", 8080},
      {"*:http", {}},   {"*:65536", {}},      {"*:", {}},          {"*:-1", {}},          {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(probe::port_of(c.in), c.out) << c.in;
}

TEST(ProbeParse, PsGivesChildrenPerParentInOrder) {
  // The columns are process and parent. A line is skipped when either is missing or not an
  // unsigned number, as with "7" and "44 -1"; further fields and a carriage return do no harm, so
  // "43   1 extra\r" still puts 43 under 1.
  auto table = probe::parse_ps("    1     0\n   42 1\nnot numbers\n43   1 extra\r\n7\n44 -1\n");
  EXPECT_EQ(table, (ProcessTable{{0, {1}}, {1, {42, 43}}}));
  EXPECT_THAT(probe::parse_ps(""), IsEmpty());
}

TEST(ProbeParse, PsWithCommandNames) {
  auto list = probe::parse_ps_names(
      "    1     0 /sbin/init\n"
      "   42     1 codex\n"
      "   43     1\n"
      "   44     1 my   prog\xC2\xA0x\n"
      "   42     1 codex-x86_64-un\r\n"
      "bad 1 name\n");
  // Process 42 is listed twice: the table keeps both entries, while the later name replaces the
  // earlier one. A line without a command still counts as a process, with an empty name, and a run
  // of white space inside a name becomes one space.
  EXPECT_EQ(list.table, (ProcessTable{{0, {1}}, {1, {42, 43, 44, 42}}}));
  EXPECT_EQ(list.names, (std::unordered_map<Pid, std::string>{
                            {1, "/sbin/init"}, {42, "codex-x86_64-un"}, {43, ""}, {44, "my prog x"}}));
}

// A shell without job control stays in the foreground while the program it
// started runs in its process group: that program is named.
TEST(ProbeParse, OtherProcessOfTheForegroundGroup) {
  // The columns are process, process group, the terminal's foreground group and the command. A
  // process is in the foreground when the second and third agree: 200 is, while 300 is not, since
  // its terminal's foreground group is 301.
  const std::string ps =
      "    1     1    -1 init\n"
      "  100   100   100 sh\n"          // a pane's shell, alone in the foreground
      "  200   200   200 sh\n"          // sh -c "cd x && make"
      "  201   200   200 /usr/bin/make\n"
      "  202   200   200 cc1 plus\n"
      "  300   300   301 bash\n"        // the shell put a job in the foreground
      "  301   301   301 vim\n"
      "  302   300   301 sleep\n"       // a background job of the shell
      "  400   400     0 sh\n"
      "  401   400     0 orphan\n"
      "  500   500   500 sh\r\n"
      "  501   500   500 trailing/\n"
      "  600   600   600 sh\n"
      "  601   600\n"                    // too few fields
      "bad   600   600 x\n";
  // For 200 the answer is the first other member of its group, 201, with the directory cut off:
  // "make", not "cc1 plus". Asking about 201 also gives "make", not the leading shell. "trailing/"
  // has nothing after its last slash and stays whole. For 600 the only other candidates are
  // malformed lines, so there is no name.
  const struct {
    Pid pid;
    std::optional<std::string> name;
  } cases[] = {
      {100, std::nullopt}, {200, "make"},       {201, "make"},         {300, std::nullopt},
      {400, std::nullopt}, {1, std::nullopt},   {999, std::nullopt},   {500, "trailing/"},
      {600, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(probe::other_foreground_process(ps, c.pid), c.name) << c.pid;
  EXPECT_EQ(probe::other_foreground_process("", 1), std::nullopt);
}

TEST(ProbeParse, LsofListeningPairs) {
  // The reader carries the current process from each "p" line to the "n" lines below it. An
  // unreadable "p" line must clear it, or port 5000 after "pbad" would be credited to 456. "f"
  // lines and blank lines change nothing, and the last line needs no newline.
  auto pairs = probe::parse_lsof(
      "n*:9999\n"  // before any process: dropped
      "p123\n"
      "f4\n"
      "n*:8080\n"
      "n[::]:8080\n"
      "\n"
      "p456\n"
      "f7\n"
      "n127.0.0.1:3000\r\n"
      "nlocalhost:http\n"
      "pbad\n"
      "n*:5000\n"  // no valid process: dropped
      "p+789\n"
      "n*:22");
  // Process 123 listens on IPv4 and IPv6, so its pair appears twice. The parser leaves duplicates
  // in; assign_ports merges them.
  EXPECT_THAT(pairs, ElementsAre(Pair(123, 8080), Pair(123, 8080), Pair(456, 3000), Pair(789, 22)));
}

TEST(ProbeParse, LsofOpenFiles) {
  // Names are kept as they come, spaces included, apart from the line ending. Directories and
  // sockets are not filtered out here; codex_session_id gives nothing for such paths.
  auto files = probe::parse_open_files(
      "p12\nfcwd\nn/home/u\nf3\nn/x/.codex/sessions/a b.jsonl\nf4\nnsocket:[77]\np13\nn/y\r\n");
  EXPECT_THAT(files, ElementsAre(Pair(12, "/home/u"), Pair(12, "/x/.codex/sessions/a b.jsonl"),
                                 Pair(12, "socket:[77]"), Pair(13, "/y")));
}

TEST(ProbeParse, DescendantsVisitEachProcessOnce) {
  // Following children around 1, 2, 3 and back to 1 must end, which it does because a process
  // already visited is not entered again.
  ProcessTable cycle{{1, {2}}, {2, {3}}, {3, {1}}};
  EXPECT_EQ(sorted(probe::descendants(cycle, std::vector<Pid>{1})), (std::set<Pid>{1, 2, 3}));

  // The roots themselves belong to the result, so a program that listens directly in a pane is
  // found too. 30 and 31 hang under neither root and stay out.
  ProcessTable tree{{0, {1}}, {1, {10, 20}}, {10, {11}}, {20, {21, 22}}, {30, {31}}};
  EXPECT_EQ(sorted(probe::descendants(tree, std::vector<Pid>{10, 20})), (std::set<Pid>{10, 11, 20, 21, 22}));
  EXPECT_EQ(sorted(probe::descendants(tree, std::vector<Pid>{99})), (std::set<Pid>{99}));  // unknown root
  // 10 is both a root and a child of 1; overlapping roots add nothing twice.
  EXPECT_EQ(sorted(probe::descendants(tree, std::vector<Pid>{1, 10})),
            (std::set<Pid>{1, 10, 11, 20, 21, 22}));
  EXPECT_THAT(probe::descendants(tree, std::vector<Pid>{}), IsEmpty());
}

TEST(ProbeParse, GhPullRequest) {
  // The number must be an integer that fits 32 bits, so 12.0 and "12" fail, and the state must be
  // a string. A missing or mistyped url merely becomes empty. "draft" needs both the state OPEN
  // and a literal true, so a merged draft is "merged". A state other than OPEN or MERGED, even
  // lower-case "open", reads as "closed". Text after the object spoils the whole answer.
  struct Case {
    std::string_view in;
    std::optional<PullRequest> out;
  } cases[] = {
      {R"({"number":12,"state":"OPEN","isDraft":true,"url":"https://h/pr/12"})",
       PullRequest{12, "draft", "https://h/pr/12"}},
      {R"({"number":12,"state":"OPEN","isDraft":false,"url":"u"})", PullRequest{12, "open", "u"}},
      {R"({"number":12,"state":"OPEN","isDraft":"yes","url":"u"})", PullRequest{12, "open", "u"}},
      {R"({"number":12,"state":"OPEN"})", PullRequest{12, "open", ""}},
      {R"({"number":12,"state":"MERGED","isDraft":true,"url":"u"})", PullRequest{12, "merged", "u"}},
      {R"({"number":12,"state":"CLOSED","url":"u"})", PullRequest{12, "closed", "u"}},
      {R"({"number":12,"state":"open","url":"u"})", PullRequest{12, "closed", "u"}},
      {R"({"number":12,"state":"OPEN","url":null})", PullRequest{12, "open", ""}},
      {R"({"number":0,"state":"OPEN","url":7})", PullRequest{0, "open", ""}},
      {"\n  {\"number\":4294967295,\"state\":\"OPEN\"}  \n", PullRequest{4294967295u, "open", ""}},
      {R"({"state":"OPEN","url":"u"})", std::nullopt},
      {R"({"number":-1,"state":"OPEN"})", std::nullopt},
      {R"({"number":12.0,"state":"OPEN"})", std::nullopt},
      {R"({"number":"12","state":"OPEN"})", std::nullopt},
      {R"({"number":4294967296,"state":"OPEN"})", std::nullopt},
      {R"({"number":12})", std::nullopt},
      {R"({"number":12,"state":1})", std::nullopt},
      {R"([{"number":12,"state":"OPEN"}])", std::nullopt},
      {R"({"number":12,"state":"OPEN"} {})", std::nullopt},
      {"no pull requests found for branch \"main\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(probe::parse_gh_pr(c.in), c.out) << c.in;
}

TEST(ProbeParse, CodexSessionIdFromRolloutPath) {
  // 36 characters in groups of 8, 4, 4, 4 and 12. With "rollout-" (8) and ".jsonl" (6) the
  // shortest valid file name has 50 characters.
  const std::string uuid = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string dir = "/home/u/.codex/sessions/2026/12/12/";
  // The id is the 36 bytes before ".jsonl", so whatever stands between "rollout-" and the id, such
  // as a time, is not checked. Letter case is kept as found. In the case with é, those 36 bytes
  // begin at its second byte, which is not a hex digit.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {dir + "rollout-2026-12-12T10-30-00-" + uuid + ".jsonl", uuid},
      {"/home/u/.codex/sessions/rollout-" + uuid + ".jsonl", uuid},  // exactly 50 characters
      {dir + "rollout-x-0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B.jsonl", "0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"},
      {"/home/u/other/rollout-2026-12-12T10-30-00-" + uuid + ".jsonl", std::nullopt},
      {".codex/sessions/rollout-" + uuid + ".jsonl", std::nullopt},  // no "/" before .codex
      {dir + "rollout-2026-12-12T10-30-00-" + uuid + ".json", std::nullopt},
      {dir + "session-2026-12-12T10-30-00-" + uuid + ".jsonl", std::nullopt},
      {dir + "rollout-" + uuid.substr(1) + ".jsonl", std::nullopt},                  // 49 characters
      {dir + "rollout-x-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g.jsonl", std::nullopt},  // not hex
      {dir + "rollout-x-0199a1b2xc3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl", std::nullopt},  // no dash
      {dir + "rollout-x-0199a1b2-c3d4-7e5f-8a9b0-c1d2e3f4a5b.jsonl", std::nullopt},  // dash moved
      {dir + "rollout-\xC3\xA9" + uuid.substr(1) + ".jsonl", std::nullopt},          // starts mid-character
      {dir + "rollout-" + uuid + ".jsonl/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(probe::codex_session_id(c.in), c.out) << c.in;
}

TEST(ProbeParse, CodexCommandNames) {
  // A prefix match on the last path component: ps on Linux cuts command names to 15 characters, so
  // a platform-specific binary arrives as "codex-x86_64-un" and an exact list would miss it.
  for (std::string_view yes :
       {"codex", "/usr/local/bin/codex", "codex-x86_64-unknown-linux-musl", "codex-aarch64"})
    EXPECT_TRUE(probe::is_codex_command(yes)) << yes;
  // The match is case-sensitive and ignores directories, so "/opt/codex/node" counts as "node".
  for (std::string_view no : {"mycodex", "/opt/codex/node", "Codex", "", "node", "/"})
    EXPECT_FALSE(probe::is_codex_command(no)) << no;
}

TEST(ProbeParse, BranchOutput) {
  // Git prints the bare word HEAD when there is no branch to name, so that exact word means none,
  // while "HEADS" is an ordinary branch. A short commit id passes through unchanged, which is how
  // a detached checkout gets its label.
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  } cases[] = {
      {"main\n", "main"},
      {"  feature/x \r\n", "feature/x"},
      {"abc1234\n", "abc1234"},
      {"HEAD\n", {}},
      {"", {}},
      {" \n", {}},
      {"HEADS\n", "HEADS"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe::parse_branch_output(c.in), c.out) << c.in;
}

TEST(ProbeAgents, SessionTags) {
  using tree::AgentSession;
  // The form that parse_session_tag reads back; the two must change together.
  EXPECT_EQ(probe::session_tag("codex", "abc-1"), "codex:abc-1");
  // The agent must be exactly "codex" or "claude". The id takes letters, digits and dashes, from 1
  // to 128 characters; the pair of 128 and 129 pins that limit. "codex:a:b" fails because a colon
  // cannot be part of an id.
  struct Case {
    std::string in;
    std::optional<AgentSession> out;
  } cases[] = {
      {"codex:0199a1b2-c3d4", AgentSession{"codex", "0199a1b2-c3d4"}},
      {"claude:Ab-9", AgentSession{"claude", "Ab-9"}},
      {"claude:" + std::string(128, 'a'), AgentSession{"claude", std::string(128, 'a')}},
      {"claude:" + std::string(129, 'a'), std::nullopt},
      {"gemini:abc", std::nullopt},
      {"Codex:abc", std::nullopt},
      {"codex", std::nullopt},
      {"codex:", std::nullopt},
      {"codex:a_b", std::nullopt},
      {"codex:a:b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(probe::parse_session_tag(c.in), c.out) << c.in;
}

TEST(ProbeAgents, PlainShells) {
  // Leading dashes are dropped before the comparison, since a login shell reports its name as
  // "-zsh".
  for (std::string_view yes : {"sh", "nu", "zsh", "-zsh", "--bash", "ksh", "csh", "fish", "dash", "tcsh"})
    EXPECT_TRUE(probe::is_plain_shell(yes)) << yes;
  // What is left must equal a shell's name in full: "zsh5" and "bash " with its blank do not
  // match, and "-" leaves an empty name.
  for (std::string_view no : {"zsh5", "vim", "python3", "codex", "claude", "", "-", "bash "})
    EXPECT_FALSE(probe::is_plain_shell(no)) << no;
}

TEST(ProbeAgents, FreshMeansFewerWholeSecondsThanTheLimit) {
  // Time is passed in as an argument, so the limits are tested to the millisecond without
  // sleeping. 2999 ms counts as 2 whole seconds, which is below 3, while 3 s is not.
  auto t = async::Clock::now();
  EXPECT_TRUE(probe::is_fresh(t, t, 3s));
  EXPECT_TRUE(probe::is_fresh(t, t + 2999ms, 3s));
  EXPECT_FALSE(probe::is_fresh(t, t + 3s, 3s));
  EXPECT_TRUE(probe::is_fresh(t, t + 29999ms, probe::kRecentResume));
  EXPECT_FALSE(probe::is_fresh(t, t + 30s, probe::kRecentResume));
}

TEST(ProbeAgents, ObserveWindowFollowsTheLivePane) {
  using tree::AgentSession;
  using tree::TermResume;
  const AgentSession claude{"claude", "c-1"}, codex{"codex", "x-2"};
  struct Case {
    const char* name;
    TermResume before;
    // Filled in the order directory, running command, session tag; an empty optional means that
    // nothing was reported.
    probe::LiveWindow window;
    bool recent;
    TermResume after;
    // Expected return value: true when a shell made the record drop its agent, so that the
    // window's tag has to go as well. Otherwise the next look would adopt the same agent again.
    bool clear_tag;
  } cases[] = {
      {"directory follows the pane", {"/old", codex}, {"/new", "node", {}}, false, {"/new", codex}, false},
      {"no directory reported keeps it", {"/old", {}}, {{}, "node", {}}, false, {"/old", {}}, false},
      {"tag adopted while an agent runs",
       {{}, {}},
       {"/w", "node", "claude:c-1"},
       false,
       {"/w", claude},
       false},
      {"tag adopted, then dropped at a shell",
       {{}, {}},
       {"/w", "-zsh", "claude:c-1"},
       false,
       {"/w", {}},
       true},
      {"tag adopted at a shell just after a resume",
       {{}, {}},
       {{}, "zsh", "claude:c-1"},
       true,
       {{}, claude},
       false},
      {"bad tag adopts nothing", {{}, {}}, {{}, "bash", "gemini:c-1"}, false, {{}, {}}, false},
      {"invalid id adopts nothing", {{}, {}}, {{}, "vim", "codex:a_b"}, false, {{}, {}}, false},
      {"known agent beats the tag", {{}, codex}, {{}, "vim", "claude:c-1"}, false, {{}, codex}, false},
      {"shell forgets the agent", {{}, codex}, {{}, "bash", "codex:x-2"}, false, {{}, {}}, true},
      {"nu forgets the agent", {{}, codex}, {{}, "nu", {}}, false, {{}, {}}, true},
      {"shell just after a resume keeps it", {{}, codex}, {{}, "bash", {}}, true, {{}, codex}, false},
      {"editor keeps it", {{}, codex}, {{}, "vim", {}}, false, {{}, codex}, false},
      {"no command keeps it", {{}, codex}, {{}, {}, {}}, false, {{}, codex}, false},
  };
  // The steps run in order: take the directory if reported, adopt a valid tag if no agent is
  // known, then drop the agent at a plain shell unless a resume is recent. That order explains the
  // case with "-zsh": claude:c-1 is adopted and dropped in one call, leaving no agent and a true
  // result.
  for (const auto& c : cases) {
    // observe_window edits the record in place, so each case works on a copy.
    TermResume record = c.before;
    EXPECT_EQ(probe::observe_window(record, c.window, c.recent), c.clear_tag) << c.name;
    EXPECT_EQ(record, c.after) << c.name;
  }
}

TEST(ProbeCaches, PullRequestsKeptSixtySecondsFailuresToo) {
  probe::PrCache cache;
  auto t = async::Clock::now();
  // An empty outer optional means that nothing usable is stored and gh has to be asked.
  EXPECT_EQ(cache.lookup("/w", "main", t), std::nullopt);
  cache.store("/w", "main", PullRequest{7, "open", "u"}, t);
  // A failed lookup is stored as well, so a directory without a pull request does not start gh on
  // every pass.
  cache.store("/w", "dev", std::nullopt, t);
  EXPECT_EQ(cache.lookup("/w", "main", t + 59999ms), hit<PullRequest>(PullRequest{7, "open", "u"}));
  EXPECT_EQ(cache.lookup("/w", "dev", t + 59s), hit<PullRequest>(std::nullopt));
  // The entry ends at exactly 60 s: 59999 ms above is still a hit.
  EXPECT_EQ(cache.lookup("/w", "main", t + 60s), std::nullopt);
  EXPECT_EQ(cache.lookup("/w", "other", t), std::nullopt);
  // The key keeps directory and branch apart: "/w" + "x/y" is not "/w/x" + "y".
  EXPECT_EQ(cache.lookup("/w/x", "y", t), std::nullopt);
  // Storing again replaces the value and restarts its time, so the entry is a hit at t + 61s, past
  // the end of the first one.
  cache.store("/w", "main", PullRequest{8, "merged", "v"}, t + 60s);
  EXPECT_EQ(cache.lookup("/w", "main", t + 61s), hit<PullRequest>(PullRequest{8, "merged", "v"}));
}

TEST(ProbeCaches, BranchesKeptThreeSecondsInTheTree) {
  tree::SessionState state;
  auto t = async::Clock::now();
  EXPECT_EQ(probe::cached_branch(state, "/r", t), std::nullopt);
  probe::store_branch(state, "/r", "main", t);
  // A directory without a branch is remembered too, so git is not run there again within the three
  // seconds.
  probe::store_branch(state, "/plain", std::nullopt, t);
  EXPECT_EQ(probe::cached_branch(state, "/r", t + 2999ms), hit<std::string>("main"));
  EXPECT_EQ(probe::cached_branch(state, "/plain", t + 2s), hit<std::string>(std::nullopt));
  EXPECT_EQ(probe::cached_branch(state, "/r", t + 3s), std::nullopt);
  probe::store_branch(state, "/r", "dev", t + 3s);
  EXPECT_EQ(probe::cached_branch(state, "/r", t + 4s), hit<std::string>("dev"));
  // Refreshing "/r" replaced its entry instead of adding one. "/plain" is past its three seconds
  // by now but still counted: storing another path does not remove it.
  EXPECT_EQ(state.branch_cache.size(), 2u);
}

TEST(ProbePorts, AssignedToTheWorkspaceWhoseTerminalsStartedTheListener) {
  // 100 and 200 are terminal programs; 101 and 102 run under 100, 201 under 200; 300 is unrelated.
  ProcessTable table{{1, {100, 200, 300}}, {100, {101}}, {101, {102}}, {200, {201}}};
  // Each listener goes to the workspace that has its process among the roots or their descendants.
  // Workspace 1 gets 8080 twice from 102 and 3000 from both 101 and 100, which become {3000,
  // 8080}, sorted and without repeats. 300 is a sibling of the terminals, so port 22 is dropped.
  probe::ListeningList sockets{{102, 8080}, {102, 8080}, {101, 3000}, {201, 5173}, {300, 22}, {100, 3000}};
  // A root that the process table does not know, 999, does no harm, and a workspace without
  // terminals still gets its empty entry.
  auto ports = probe::assign_ports(
      table, sockets, {{"workspace:1", {100}}, {"workspace:2", {200, 999}}, {"workspace:3", {}}});
  EXPECT_EQ(ports, (probe::WorkspacePorts{
                       {"workspace:1", {3000, 8080}}, {"workspace:2", {5173}}, {"workspace:3", {}}}));
}

// A tree of two workspaces: workspace:1 with pane:1 [surface:1 terminal,
// surface:2 browser, surface:3 terminal] and pane:2 [surface:4 terminal],
// workspace:2 with pane:3 [surface:5 terminal, unbound].
tree::SessionState two_workspaces() {
  using tarn_proto::Pane;
  using tarn_proto::Surface;
  using tarn_proto::Workspace;
  auto term = [](std::string id) { return Surface{id, "sh", tarn_proto::surface_kind::Terminal{}}; };
  tree::SessionState state;
  Workspace one;
  one.id = "workspace:1";
  one.cwd = "/one";
  // The second workspace gets no branch, which keeps it out of pr_work below.
  one.git_branch = "main";
  one.panes = {
      Pane{"pane:1",
           {term("surface:1"), Surface{"surface:2", "page", tarn_proto::surface_kind::Browser{}}, term("surface:3")},
           "surface:1"},
      Pane{"pane:2", {term("surface:4")}, "surface:4"}};
  Workspace two;
  two.id = "workspace:2";
  two.cwd = "/two";
  two.panes = {Pane{"pane:3", {term("surface:5")}, "surface:5"}};
  state.add_workspace(one);
  state.add_workspace(two);
  // The ids follow tmux: "@" marks a window and "%" a pane. The probes match a surface to its
  // process through the pane id.
  state.set_term("surface:1", "@1", "%1");
  state.set_term("surface:3", "@3", "%3");
  state.set_term("surface:4", "@4", "%4");
  return state;
}

TEST(ProbeTree, TerminalRootsInTreeOrder) {
  auto state = two_workspaces();
  // %3 has no process (tmux did not list it); %9 belongs to no surface.
  auto roots = probe::terminal_roots(state, {{"%1", 11}, {"%4", 44}, {"%9", 99}});
  // Surfaces lead to panes and panes to processes: surface:1 to %1 to 11, and surface:4 to %4 to
  // 44. A workspace with no running terminal keeps an entry with no roots.
  EXPECT_EQ(roots, (std::vector<probe::WorkspaceRoots>{{"workspace:1", {11, 44}}, {"workspace:2", {}}}));
  EXPECT_EQ(probe::pr_work(state), (std::vector<probe::PrWork>{{"workspace:1", "/one", "main"}}));
}

TEST(ProbeTree, ApplyProbesReportsOnlyRealChanges) {
  auto state = two_workspaces();
  probe::WorkspacePrs prs{{"workspace:1", PullRequest{3, "open", "u"}}};
  // workspace:2 is missing from prs, which counts as having no pull request; the true result comes
  // from workspace:1.
  EXPECT_TRUE(probe::apply_probes(state, {{"workspace:1", {3000}}, {"workspace:2", {}}}, prs));
  EXPECT_EQ(state.workspaces[0].ports, (std::vector<probe::Port>{3000}));
  EXPECT_EQ(state.workspaces[0].pr, (PullRequest{3, "open", "u"}));
  EXPECT_FALSE(probe::apply_probes(state, {{"workspace:1", {3000}}}, prs));  // missing = empty, unchanged

  // Same number, other state: a change.
  EXPECT_TRUE(probe::apply_probes(state, {{"workspace:1", {3000}}},
                                  {{"workspace:1", PullRequest{3, "merged", "u"}}}));
  // A workspace that lost its branch is not in the work list: its pull request goes.
  EXPECT_TRUE(probe::apply_probes(state, {{"workspace:1", {3000}}}, {}));
  // The ports were the same as before, so the lost pull request alone made that call report a
  // change.
  EXPECT_EQ(state.workspaces[0].pr, std::nullopt);
  // Ports of a workspace that is gone are ignored.
  EXPECT_TRUE(probe::apply_probes(state, {{"workspace:9", {1}}}, {}));
  // The change reported above is workspace:1 losing port 3000, as it was missing from the new
  // list; the unknown workspace adds nothing to the result.
  EXPECT_THAT(state.workspaces[0].ports, IsEmpty());
}

TEST(ProbeTree, SetBranchAndRecordCodexSession) {
  auto state = two_workspaces();
  EXPECT_FALSE(probe::set_git_branch(state, "workspace:1", "main"));
  // Clearing a branch is a change like any other; setting the value already there, as above, is
  // not.
  EXPECT_TRUE(probe::set_git_branch(state, "workspace:1", std::nullopt));
  EXPECT_EQ(state.workspaces[0].git_branch, std::nullopt);
  EXPECT_TRUE(probe::set_git_branch(state, "workspace:2", "dev"));
  // An unknown workspace reports no change instead of failing, so a probe may finish after its
  // workspace has closed.
  EXPECT_FALSE(probe::set_git_branch(state, "workspace:9", "dev"));

  // Starting from a record with a directory and another agent shows that recording a session
  // replaces the agent and leaves the directory alone.
  state.resume_mut("surface:4") = tree::TermResume{"/w", tree::AgentSession{"claude", "c-1"}};
  EXPECT_TRUE(probe::record_codex_session(state, "%4", "x-2"));
  EXPECT_EQ(state.resume.at("surface:4"), (tree::TermResume{"/w", tree::AgentSession{"codex", "x-2"}}));
  EXPECT_TRUE(probe::record_codex_session(state, "%1", "x-3"));
  // surface:1 had no record, so one was created, without a directory.
  EXPECT_EQ(state.resume.at("surface:1"), (tree::TermResume{{}, tree::AgentSession{"codex", "x-3"}}));
  EXPECT_FALSE(probe::record_codex_session(state, "%9", "x-4"));
  // The unknown pane %9 left no empty record behind: just surface:4 and surface:1 have one.
  EXPECT_EQ(state.resume.size(), 2u);
}

}  // namespace

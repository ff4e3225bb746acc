// Terminal operations over the control client: each builds its command
// line (ids checked, free text quoted), awaits the reply and reads it.

#include "tarn_core/tmux/keys.hpp"
#include "tarn_core/process/identity.hpp"
#include "tarn_core/process/process.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tarn_proto/utf8.hpp"

#include <boost/asio/this_coro.hpp>

// gcc 12 pairs Asio's recycling coroutine-frame allocator (aligned_alloc,
// then free through the frame's operator delete) as a mismatch once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

namespace tarn_core::tmux {

using namespace std::chrono_literals;
using tarn_proto::fail;
using tarn_proto::Result;

// parse_window_row reads these fields by position. It needs the first seven and takes the later
// ones only when they are there, so a new field belongs at the end. The tabs are real tab
// characters here; shell_quote writes them as \t in the command and tmux turns them back.
const std::string_view kWindowListFormat =
    "#{window_id}\t#{pane_id}\t#{@tarn_surface}\t#{@tarn_workspace}\t#{@tarn_title}\t"
    "#{window_width}\t#{window_height}\t#{pane_current_path}\t#{pane_current_command}\t"
    "#{@tarn_agent_session}\t#{window_activity}\t#{@tarn_import}";

namespace {

// Read by position in snapshot_with_history, which splits the reply at blanks. That works because
// each of the five values expands to a plain number.
constexpr std::string_view kPaneMetaFormat =
    "#{cursor_x} #{cursor_y} #{alternate_on} #{pane_width} #{pane_height}";
// Bytes of input per send-keys command. In hexadecimal a full chunk takes 1024 * 3 - 1 = 3071
// characters, plus the command words.
constexpr std::size_t kSendChunk = 1024;

// The sigil followed by at least one digit: "%12" passes for '%', while "%" and "%1a" do not. Ids
// go into command lines without quotes, so this check is what keeps blanks, quotes and semicolons
// out of them.
bool is_id(std::string_view id, char sigil) {
  if (id.size() < 2 || id.front() != sigil) return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns the error text, or nothing when the id is good, so that callers can write "if (auto bad
// = ...)" and fail with it.
std::optional<std::string> check_pane(std::string_view pane) {
  if (valid_pane_id(pane)) return std::nullopt;
  return "invalid tmux pane id: " + text::debug_quote(pane);
}

std::optional<std::string> check_window(std::string_view window) {
  if (valid_window_id(window)) return std::nullopt;
  return "invalid tmux window id: " + text::debug_quote(window);
}

// A guarded command that tmux did not run, as the caller's error.
tarn_proto::Error not_meant(const Meant& m) {
  return tarn_proto::Error(m.target + " is not the terminal of " + m.surface +
                           " any more (its window is gone or was made again)");
}

// A guarded command that has to reach the terminal meant: one that is not
// it any more is the caller's error.
async::Task<Result<void>> run_meant(const Tmux& tmux, Meant meant, std::string command) {
  // The reply has two layers: an error when the command could not be run, and false when the guard
  // refused it. Both become errors here. kill_window calls if_meant itself because there a refusal
  // is an ordinary answer.
  auto ran = co_await tmux.if_meant(meant, std::move(command));
  if (!ran) co_return fail(std::move(ran).error());
  if (!*ran) co_return fail(not_meant(meant));
  co_return Result<void>();
}

// "send-keys -H" for the bytes, each written as two hexadecimal digits.
std::string send_keys_line(std::string_view pane, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line = "send-keys -t " + std::string(pane) + " -H ";
  // Three characters a byte: two digits and a blank. The bytes "a\n" become "61 0a".
  line.reserve(line.size() + bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A plain char may be signed, and a byte from 0x80 up would then give a negative index into
    // kHex. As unsigned, 0xE9 gives 'e' and '9'.
    auto b = static_cast<unsigned char>(bytes[i]);
    if (i) line.push_back(' ');
    line.push_back(kHex[b >> 4]);
    line.push_back(kHex[b & 15]);
  }
  return line;
}

// Option names are put into the command line unquoted, so only characters that need no quoting
// pass. The '@' is there for user options such as @tarn_title.
std::optional<std::string> check_option_name(std::string_view option) {
  bool ok = !option.empty() && std::all_of(option.begin(), option.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '_' ||
           c == '-';
  });
  if (ok) return std::nullopt;
  return "invalid tmux option name: " + text::debug_quote(option);
}

// Blanks for TAB, CR and LF, so the tab-separated window list stays one
// row per window.
std::string one_row(std::string value) {
  std::replace_if(value.begin(), value.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
  return value;
}

// An unsigned decimal with an optional leading "+", nothing else.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  // std::from_chars does not accept a plus sign, so one is dropped first. "+5" gives 5, but "++5"
  // fails the digit check below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for T also ends here: "65536" read as a 16-bit value gives nothing, and the
  // caller's value_or default applies.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Makes an unset option, which tmux expands to nothing, and one that holds only blanks look the
// same to callers: no value.
std::optional<std::string> non_empty_trimmed(std::string_view s) {
  auto t = tarn_proto::utf8::trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Keeps empty fields, so that an unset option in the middle of a row does not shift the ones after
// it: "a\t\tb" gives three fields. Empty input gives one empty field. The results are views into
// s, which has to outlive them.
std::vector<std::string_view> split_fields(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Unlike split_fields, runs of blanks count as one separator and no empty field is returned. The
// results are views into s here too.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    // With blanks at the end of the text, start is already at the end and there is no word to add.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<WinInfo> parse_window_row(std::string_view line) {
  if (line.empty()) return std::nullopt;
  auto f = split_fields(line, '\t');
  // Ids, tags and size are required; a row without them is dropped by list_windows. Each later
  // field is tested for on its own.
  if (f.size() < 7) return std::nullopt;
  WinInfo w;
  w.window_id = std::string(f[0]);
  w.pane_id = std::string(f[1]);
  w.surface = non_empty_trimmed(f[2]);
  w.workspace = non_empty_trimmed(f[3]);
  w.title = non_empty_trimmed(f[4]);
  // A size that cannot be read falls back to 80 by 24 rather than losing the row.
  w.width = parse_unsigned<std::uint16_t>(f[5]).value_or(80);
  w.height = parse_unsigned<std::uint16_t>(f[6]).value_or(24);
  if (f.size() > 7) w.current_path = non_empty_trimmed(f[7]);
  if (f.size() > 8) w.current_command = non_empty_trimmed(f[8]);
  if (f.size() > 9) w.agent_session = non_empty_trimmed(f[9]);
  if (f.size() > 10) w.activity = parse_unsigned<std::uint64_t>(tarn_proto::utf8::trim(f[10])).value_or(0);
  if (f.size() > 11) w.import = non_empty_trimmed(f[11]);
  return w;
}

// A bound that was not given is fine and yields no error. The flag is only used to name the bound
// in the message.
std::optional<std::string> bound_error(const char* flag, const std::optional<std::string>& bound) {
  if (!bound || valid_capture_line(*bound)) return std::nullopt;
  return std::string(flag) + " takes a line number or '-', not " + text::debug_quote(*bound);
}

struct DirectRun {
  std::string out, err;
  Result<process::ExitStatus> status;
};

// Standard output, standard error and exit status of a direct tmux run
// (a line at most on either stream).
async::Task<DirectRun> finish_direct_run(std::shared_ptr<process::Child> c) {
  // The streams are read one after the other. This relies on the short output noted above: a child
  // that filled the error pipe while its output was still open would block, and this read would
  // never end.
  std::string out = co_await process::read_to_end(*c->out());
  std::string err = co_await process::read_to_end(*c->err());
  auto st = co_await c->wait();
  co_return DirectRun{std::move(out), std::move(err), std::move(st)};
}

// Holds its own reference to the child, so the object lives until the process has ended, even
// after kill_window has returned.
async::Task<void> reap(std::shared_ptr<process::Child> c) { co_await c->wait(); }

// The cap comes before the cast so that the value fits a signed 32-bit number and can be negated:
// 50 gives -50, and 4294967295 gives -2147483647.
std::int32_t negative_capped(std::uint32_t n) {
  return -static_cast<std::int32_t>(std::min<std::uint32_t>(n, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

bool valid_pane_id(std::string_view id) { return is_id(id, '%'); }
bool valid_window_id(std::string_view id) { return is_id(id, '@'); }

// Quotes text as one double-quoted argument for tmux's command parser: a"$b becomes "a\"\$b". Line
// breaks are written as escapes because the control client takes one command per line. '#' is left
// alone, so formats such as kWindowListFormat still expand; format_quote is for text where they
// must not.
std::string shell_quote(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 2);
  out.push_back('"');
  // Taken as unsigned so that bytes from 0x80 up are not mistaken for control characters; UTF-8
  // text passes through unchanged.
  for (unsigned char c : t) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '`': out += "\\`"; break;
      case '"': out += "\\\""; break;
      case '$': out += "\\$"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          // Always three octal digits, so that a digit following in the text is not read as part
          // of the escape. ESC becomes \033.
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// For text placed inside a #{...} expression, where a bare comma or closing brace would end the
// operand: "a,b" becomes "a#,b". The whole format still needs shell_quote when it goes into a
// command line.
std::string format_literal(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    if (c == '#' || c == ',' || c == '}') out.push_back('#');
    out.push_back(c);
  }
  return out;
}

// For target @3 and surface s1 this gives #{&&:#{==:#{window_id},@3},#{==:#{@tarn_surface},s1}},
// which expands to 1 only when both match. The id alone is not enough, since a restarted server
// hands out the same ids again.
std::string meant_format(const Meant& m) {
  // Anything that does not start with '@' is taken for a pane, so the target has to be a checked
  // id by now.
  const std::string_view id = m.target.starts_with('@') ? "window_id" : "pane_id";
  std::string f = "#{&&:#{==:#{";
  f += id;
  f += "},";
  f += format_literal(m.target);
  f += "},#{==:#{@tarn_surface},";
  f += format_literal(m.surface);
  f += "}}";
  return f;
}

namespace {

// The guard's condition, 1 when the target is not the terminal meant, and
// the branch it then runs: text that tmux cannot parse as commands.
//
// tmux (3.3a) keeps every command list that if-shell -F runs for as long as
// it runs: a command carried as the branch would cost the server its own
// size each time, some 74 bytes a byte of typed text. So the command meant
// is never a branch. It follows the guard in the same line; the guard runs
// no branch while the terminal is the one meant, and otherwise fails to
// parse its branch, and tmux runs nothing after a command that failed.
std::string refusal_format(const Meant& m) { return "#{?" + meant_format(m) + ",,1}"; }
constexpr std::string_view kRefusalBranch = "{";

}  // namespace

// Gives the guard alone. The command it protects has to follow in the same command line, as the
// direct run in kill_window shows with its ";" argument. The target is not quoted and must have
// been checked.
std::string meant_guard(const Meant& m) {
  return "if-shell -F -t " + m.target + " " + shell_quote(refusal_format(m)) + " " + shell_quote(kRefusalBranch);
}

// For free text in an argument that tmux expands as a format: "50#" becomes "50##" inside the
// quotes and expands back to "50#". Commas and braces stay as they are, since they matter only
// inside #{...}.
std::string format_quote(std::string_view t) {
  std::string doubled;
  doubled.reserve(t.size());
  for (char c : t) {
    doubled.push_back(c);
    if (c == '#') doubled.push_back('#');
  }
  return shell_quote(doubled);
}

// Drops one final newline, so "a\nb\n" gives two lines, while "a\n\n" gives "a" and an empty line.
// Empty text gives no lines. The results are views into t.
std::vector<std::string_view> split_lines(std::string_view t) {
  if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  if (t.empty()) return {};
  return split_fields(t, '\n');
}

// Blank lines at the end are dropped before counting, so the count applies to what is left:
// "a\nb\n\n" with a count of 1 gives "b".
std::string last_lines(std::string_view t, std::optional<std::uint32_t> count) {
  auto lines = split_lines(t);
  while (!lines.empty() && tarn_proto::utf8::is_blank(lines.back())) lines.pop_back();
  std::size_t first = 0;
  // A count larger than the number of lines leaves first at 0 and returns them all; a count of 0
  // puts first at the end and returns nothing.
  if (count && *count <= lines.size()) first = lines.size() - *count;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// Accepts "-" or a decimal number with an optional sign. capture_range puts the text into its
// command unquoted, so nothing else may pass.
bool valid_capture_line(std::string_view t) {
  if (t == "-") return true;
  std::string_view digits = t;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // The number is rebuilt without a plus sign, which std::from_chars would refuse. The conversion
  // then only checks that the value fits 64 bits.
  std::string number = (negative ? "-" : "") + std::string(digits);
  std::int64_t v;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  return ec == std::errc() && p == number.data() + number.size();
}

std::string sanitize_window_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // '.' and ':' separate session, window and pane in tmux targets, so a name holding them could
  // not be used as one.
  for (char c : name) out.push_back(c == '\t' || c == '\n' || c == '\r' || c == '.' || c == ':' ? '_' : c);
  if (out.empty()) return "term";
  // The limit is in bytes. out[32] is the first byte to go; if a three-byte character covers bytes
  // 31 to 33, the cut moves back to 31 and the whole character is dropped.
  if (out.size() > 32) {
    // Cut on a character boundary: back off over continuation bytes.
    std::size_t cut = 32;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

Tmux::Reply<void> Tmux::send_bytes(Meant pane, std::string bytes) const {
  if (auto bad = check_pane(pane.target)) co_return fail(*bad);
  // Nothing to type counts as success, without a check that the terminal is still the one meant.
  if (bytes.empty()) co_return Result<void>();
  // One turn covers all the chunks. send_named_key takes its turn for the same pane, so a key
  // cannot land in the middle of a longer text.
  auto turn = co_await shared_->typing.take(pane.target);
  // Each chunk is checked again: tmux may start again between two.
  for (std::size_t off = 0; off < bytes.size(); off += kSendChunk) {
    // substr shortens the last chunk by itself: 2500 bytes go out as 1024, 1024 and 452.
    auto sent = co_await run_meant(*this, pane, send_keys_line(pane.target, std::string_view(bytes).substr(off, kSendChunk)));
    // Chunks sent before the failure have already been typed and are not taken back.
    if (!sent) co_return sent;
  }
  co_return Result<void>();
}

// True means the window was killed, false that the window meant is not there any more. An error
// means that neither could be established.
Tmux::Reply<bool> Tmux::kill_window(Meant window) const {
  if (auto bad = check_window(window.target)) co_return fail(*bad);
  // An unset @tarn_surface expands to nothing and would equal an empty surface, so the guard would
  // accept any untagged window with this id.
  if (window.surface.empty()) co_return false;
  const std::string kill = "kill-window -t " + window.target;
  auto through_client = co_await async::timeout(5s, if_meant(window, kill));
  // The outer test is for the timeout, the inner one for a failed command. A false from the guard
  // is a full answer too and is returned without asking the server directly.
  if (through_client && *through_client) co_return **through_client;

  // The client failed, is gone or is stuck: ask the server directly, with
  // the same guard in the same command line. Asked directly, the server at
  // the socket may be one this daemon has not made: with the client gone
  // its server may have died, and another daemon made one there since. So
  // the guard also asks that the server name this very process as its
  // driver, when this daemon records itself on it.
  auto ex = co_await boost::asio::this_coro::executor;
  std::string meant = meant_format(window);
  if (!shared_->config.owner.empty())
    meant = "#{&&:#{==:#{" + std::string(kDaemonOption) + "}," + format_literal(process::own_identity()) + "}," +
            meant + "}";
  // Each element reaches tmux as an argument of its own, so shell_quote is not needed here. The
  // ";" argument separates the guard from the kill, and the kill does not run once the guard has
  // failed.
  std::vector<std::string> argv{"tmux", "-L", shared_->config.socket, "if-shell", "-F", "-t", window.target,
                                "#{?" + meant + ",,1}", std::string(kRefusalBranch), ";", "kill-window", "-t",
                                window.target};
  process::Options opts;
  opts.out = process::Stdio::pipe;
  opts.err = process::Stdio::pipe;
  auto spawned = process::Child::spawn(ex, argv, opts);
  if (!spawned) co_return fail(std::move(spawned).error().context("running tmux kill-window"));
  // Shared because after a timeout the child has to outlive this call, in the hands of reap.
  auto child = std::make_shared<process::Child>(std::move(*spawned));
  auto done = co_await async::timeout(10s, finish_direct_run(child));
  if (!done) {
    // Left to finish on its own; reaped in the background.
    async::spawn(ex, reap(child), "tmux kill-window reaper");
    co_return fail("kill-window " + window.target + " timed out");
  }
  auto& run = *done;
  if (!run.status) co_return fail(std::move(run.status).error().context("running tmux kill-window"));
  // A refused guard makes tmux end with a failure, so success means that kill-window itself ran.
  if (run.status->success()) co_return true;
  const std::string err(tarn_proto::utf8::trim(tarn_proto::utf8::repair(run.err)));
  // This compares the whole of tmux's complaint about kRefusalBranch, so a change to that branch
  // text has to be matched in kNotMeantRefusal.
  if (err == kNotMeantRefusal) co_return false;
  // The server is gone, and every window of it.
  if (err.find("no server running") != std::string::npos) co_return false;
  if (err.empty()) co_return fail("kill-window " + window.target + ": tmux ended with " + run.status->describe() +
                                  " and said nothing");
  co_return fail("kill-window " + window.target + ": " + err);
}

Tmux::Reply<std::string> Tmux::capture(std::string pane, std::optional<std::int32_t> start, bool escapes) const {
  if (auto bad = check_pane(pane)) co_return fail(*bad);
  std::string line = "capture-pane -p -t " + pane;
  if (escapes) line += " -e";
  if (start) line += " -S " + std::to_string(*start);
  co_return co_await command(std::move(line));
}

Tmux::Reply<std::string> Tmux::read_screen(std::string pane, std::optional<std::uint32_t> count,
                                           bool scrollback) const {
  std::optional<std::int32_t> start;
  // Reaches back by the full count because the visible screen may be mostly blank. For a count of
  // 50 the capture holds up to 50 lines of history plus the screen, and last_lines cuts that to
  // 50. Without a count, 2000 lines of history are read.
  if (scrollback) start = count ? negative_capped(*count) : -2000;
  auto reply = co_await capture(std::move(pane), start, false);
  if (!reply) co_return fail(std::move(reply).error());
  co_return last_lines(*reply, count);
}

Tmux::Reply<std::vector<WinInfo>> Tmux::list_windows() const {
  std::string line = "list-windows -t " + session_ + " -F " + shell_quote(kWindowListFormat);
  auto reply = co_await command(std::move(line));
  if (!reply) co_return fail(std::move(reply).error());
  std::vector<WinInfo> rows;
  // The lines are views into the reply, which stays alive through the loop; parse_window_row
  // copies what it keeps. Rows it cannot read are left out without an error.
  for (auto l : split_lines(*reply))
    if (auto w = parse_window_row(l)) rows.push_back(std::move(*w));
  co_return rows;
}

Tmux::Reply<std::string> Tmux::capture_range(std::string pane, std::optional<std::string> start,
                                             std::optional<std::string> end, bool escapes, bool join) const {
  if (auto bad = check_pane(pane)) co_return fail(*bad);
  std::string line = "capture-pane -p -t " + pane;
  if (escapes) line += " -e";
  // Joins lines that tmux wrapped at the pane's width back into one.
  if (join) line += " -J";
  // The start bound is checked first; nothing is sent when either is bad.
  if (auto bad = bound_error("-S", start)) co_return fail(*bad);
  if (auto bad = bound_error("-E", end)) co_return fail(*bad);
  if (start) line += " -S " + *start;
  if (end) line += " -E " + *end;
  co_return co_await command(std::move(line));
}

Tmux::Reply<void> Tmux::clear_history(Meant pane) const {
  if (auto bad = check_pane(pane.target)) co_return fail(*bad);
  // Built before the call below, because pane is moved from there and its target is needed here.
  std::string line = "clear-history -t " + pane.target;
  co_return co_await run_meant(*this, std::move(pane), std::move(line));
}

Tmux::Reply<void> Tmux::send_named_key(Meant pane, std::string key) const {
  if (auto bad = check_pane(pane.target)) co_return fail(*bad);
  auto mapped = keys::map_key_name(key);
  if (!mapped) co_return fail("unknown key name: " + key);
  // An unknown key has failed by now, before a turn at the pane is taken.
  std::string line = "send-keys -t " + pane.target + " " + shell_quote(*mapped);
  auto turn = co_await shared_->typing.take(pane.target);
  co_return co_await run_meant(*this, std::move(pane), std::move(line));
}

Tmux::Reply<void> Tmux::set_pane_output(std::string pane, bool on) const {
  if (auto bad = check_pane(pane)) co_return fail(*bad);
  // Sends, for example, "%5:pause". The setting concerns what tmux sends to this control client,
  // not the program running in the pane.
  auto r = co_await command("refresh-client -A " + shell_quote(pane + (on ? ":continue" : ":pause")));
  if (!r) co_return fail(std::move(r).error());
  co_return Result<void>();
}

// Goes by the window id alone; the overload taking a Meant also checks the surface.
Tmux::Reply<void> Tmux::set_window_option(std::string window, std::string option, std::string value) const {
  if (auto bad = check_window(window)) co_return fail(*bad);
  if (auto bad = check_option_name(option)) co_return fail(*bad);
  // one_row matters because these options come back as fields of the window list, where a tab
  // would shift the fields and a newline would split the row.
  auto r = co_await command("set-option -w -t " + window + " " + option + " " + shell_quote(one_row(std::move(value))));
  if (!r) co_return fail(std::move(r).error());
  co_return Result<void>();
}

Tmux::Reply<void> Tmux::set_window_option(Meant window, std::string option, std::string value) const {
  if (auto bad = check_window(window.target)) co_return fail(*bad);
  if (auto bad = check_option_name(option)) co_return fail(*bad);
  std::string line = "set-option -w -t " + window.target + " " + option + " " + shell_quote(one_row(std::move(value)));
  // Same command as in the overload above, but a window that is no longer the one meant gives an
  // error instead of having its option set.
  co_return co_await run_meant(*this, std::move(window), std::move(line));
}

Tmux::Reply<void> Tmux::resize_window(Meant window, std::uint16_t cols, std::uint16_t rows) const {
  if (auto bad = check_window(window.target)) co_return fail(*bad);
  // tmux refuses sizes outside 2 to 10000 cells.
  auto cells = [](std::uint16_t n) { return std::to_string(std::clamp<unsigned>(n, 2, 10000)); };
  std::string line = "resize-window -t " + window.target + " -x " + cells(cols) + " -y " + cells(rows);
  co_return co_await run_meant(*this, std::move(window), std::move(line));
}

Tmux::Reply<std::string> Tmux::display(std::string target, std::string format) const {
  if (!valid_pane_id(target) && !valid_window_id(target))
    co_return fail("invalid tmux target: " + text::debug_quote(target));
  // The format is quoted but its '#' signs are not doubled, so tmux expands it. Free text inside
  // it has to be escaped by the caller.
  co_return co_await command("display-message -p -t " + target + " " + shell_quote(format));
}

Tmux::Reply<Snapshot> Tmux::snapshot_with_history(std::string pane, std::uint32_t history) const {
  // pane is copied here because the capture below still needs it.
  auto meta = co_await display(pane, std::string(kPaneMetaFormat));
  if (!meta) co_return fail(std::move(meta).error());
  auto f = split_whitespace(*meta);
  if (f.size() < 5) co_return fail("unexpected pane meta: " + text::debug_quote(*meta));
  std::uint16_t x = parse_unsigned<std::uint16_t>(f[0]).value_or(0);
  std::uint16_t y = parse_unsigned<std::uint16_t>(f[1]).value_or(0);
  bool alternate = f[2] == "1";
  Snapshot snap;
  snap.cols = parse_unsigned<std::uint16_t>(f[3]).value_or(80);
  snap.rows = parse_unsigned<std::uint16_t>(f[4]).value_or(24);

  std::optional<std::int32_t> start;
  // The alternate screen has no scrollback, so the history asked for is ignored there. No start
  // line means the visible screen only.
  if (!alternate && history > 0) start = negative_capped(history);
  auto screen = co_await capture(std::move(pane), start, true);
  if (!screen) co_return fail(std::move(screen).error());

  std::string& out = snap.data;
  out.reserve(screen->size() + 32);
  // Puts the receiving terminal on the same kind of screen before drawing: either it switches to
  // the alternate screen, or it clears the current one. Both then move the cursor to the top left.
  out += alternate ? "\x1b[?1049h\x1b[H" : "\x1b[2J\x1b[H";
  bool first = true;
  for (auto l : split_lines(*screen)) {
    // A line feed alone only moves down, so the carriage return is needed to start at the left
    // edge. Nothing follows the last line, where a line break would scroll a full screen by one
    // row.
    if (!first) out += "\r\n";
    first = false;
    out.append(l);
  }
  out += "\x1b[0J";
  // tmux counts the cursor position from 0 and the escape sequence from 1, row first: x = 4, y = 2
  // becomes ESC[3;5H.
  out += "\x1b[" + std::to_string(static_cast<std::uint16_t>(y + 1)) + ";" +
         std::to_string(static_cast<std::uint16_t>(x + 1)) + "H";
  co_return snap;
}

Tmux::Reply<Snapshot> Tmux::snapshot(std::string pane) const {
  co_return co_await snapshot_with_history(std::move(pane), 0);
}

Tmux::Reply<std::unordered_map<std::string, std::uint32_t>> Tmux::pane_pids() const {
  // -a lists the panes of every session on the server, not just those of session_.
  auto reply = co_await command("list-panes -a -F \"#{pane_id} #{pane_pid}\"");
  if (!reply) co_return fail(std::move(reply).error());
  std::unordered_map<std::string, std::uint32_t> pids;
  for (auto l : split_lines(*reply)) {
    auto f = split_whitespace(l);
    // Rows without a readable pid are skipped, so a pane missing from the map is not proof that it
    // is gone.
    if (f.size() < 2) continue;
    auto pid = parse_unsigned<std::uint32_t>(f[1]);
    if (!pid) continue;
    // A window linked into several sessions is listed once for each; the repeated rows name the
    // same pane and simply overwrite the entry.
    pids[std::string(f[0])] = *pid;
  }
  co_return pids;
}

}  // namespace tarn_core::tmux

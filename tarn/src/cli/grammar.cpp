// Value readers and help rendering for the command grammar.

#include "cli/grammar.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace tarn::cli::grammar {

// Checks and converts command-line words, and builds usage lines and help pages from the Command
// and Arg tables. The readers hand back either the value or a refusal text in a std::expected;
// check_value picks one by the argument's Kind and drops the value, so storing it takes a separate
// read. Help pages go the other way: render_help walks a Command, each argument becomes a Line,
// and render_lines lays the Lines out in columns or, in long mode, stacked. Nothing here keeps
// mutable state, though the page of any command below the top also reads root() for the global
// options.
std::string ValueName::text() const {
  std::string out(text_);
  if (upper_) {
    // Compares against plain ASCII ranges, so the locale plays no part and other bytes pass
    // through unchanged.
    for (char& c : out) c = c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return out;
}

// A required positional shows as <NAME>, an optional one as [NAME], with "..." added when it takes
// a list. Options show the long name when there is one and the short name otherwise; the list flag
// leaves no mark on them.
std::string Arg::display() const {
  if (positional) {
    std::string s = required ? "<" + value_name.text() + ">" : "[" + value_name.text() + "]";
    if (list) s += "...";
    return s;
  }
  // The braces make a two-character string such as "-h"; with parentheses the '-' would be taken
  // as a repeat count.
  std::string s = long_name.empty() ? std::string{'-', short_name} : "--" + std::string(long_name);
  if (!is_switch()) s += " <" + value_name.text() + ">";
  return s;
}

// Matches the exact, case-sensitive name or an alias, and the first match in table order wins.
// Hidden commands are found too. The pointer refers to the table entry itself, not to a copy, and
// is null when nothing matches.
const Command* Command::find_subcommand(std::string_view word) const {
  for (const auto& sub : subcommands) {
    if (sub.name == word || sub.aliases.contains(word)) return &sub;
  }
  return nullptr;
}

// ---- Value readers -------------------------------------------------------

// Plain decimal digits only: no sign, no base prefix, no leading zeros, so
// "-1", "010" and "0x10" are refused rather than wrapped or reinterpreted.
std::expected<std::uint64_t, std::string> read_unsigned(std::string_view word, std::uint64_t max) {
  if (word.empty()) return std::unexpected("cannot parse integer from empty string");
  // Must come before from_chars, which stops quietly at the first character it can't use. Once
  // every character is a digit, the only failure left is a number that is too big.
  if (!std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected("invalid digit found in string");
  if (word.size() > 1 && word.front() == '0') return std::unexpected("leading zeros are not accepted");
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // One message covers both overflow of 64 bits and a value above the caller's max, such as
  // 4294967296 for a 32-bit argument.
  if (ec != std::errc() || ptr != word.data() + word.size() || v > max)
    return std::unexpected("number too large to fit in target type");
  return v;
}

// Strips the minus sign and reads the rest as unsigned, so the digit and leading-zero rules hold
// here too: "-05" and "+5" are refused, and a lone "-" is reported as an empty string.
std::expected<std::int64_t, std::string> read_signed(std::string_view word) {
  bool negative = !word.empty() && word.front() == '-';
  if (negative) word.remove_prefix(1);
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  // The negative side reaches one further than the positive: 9223372036854775808 is allowed only
  // after a minus sign.
  auto magnitude = read_unsigned(word, kMaxPositive + (negative ? 1 : 0));
  if (!magnitude) {
    // The magnitude is what overflowed, so for a negative word the message is turned round to "too
    // small".
    if (negative && magnitude.error().starts_with("number too large"))
      return std::unexpected("number too small to fit in target type");
    return std::unexpected(magnitude.error());
  }
  // The magnitude of INT64_MIN has no positive int64_t counterpart, so it can't be made by
  // negating and is returned directly.
  if (negative) return *magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(*magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

namespace {

// Decimal notation only: [+-]digits[.digits][e[+-]digits], with at least one
// digit in the mantissa. Refuses "inf", "nan" and hexadecimal forms.
bool plain_decimal(std::string_view w) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
    return i - start;
  };
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
  // Digits on both sides of the point are counted together, so ".5" and "5." pass while "." and
  // "-" fail.
  std::size_t mantissa = digits();
  if (i < w.size() && w[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
    ++i;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Anything left over, as in "1.5x" or "1.2.3", makes the word invalid.
  return i == w.size();
}

// The decimal order of magnitude of a plain decimal word: its value lies in
// [10^(m-1), 10^m). Tells underflow (m <= 0) from overflow.
long magnitude(std::string_view w) {
  if (!w.empty() && (w.front() == '+' || w.front() == '-')) w.remove_prefix(1);
  std::size_t e = w.find_first_of("eE");
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view x = w.substr(e + 1);
    bool negative = !x.empty() && x.front() == '-';
    if (!x.empty() && (x.front() == '+' || x.front() == '-')) x.remove_prefix(1);
    for (char c : x) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000L);
    if (negative) exponent = -exponent;
    w = w.substr(0, e);
  }
  // Without a point, the integer part runs to the end of the mantissa.
  std::size_t dot = std::min(w.find('.'), w.size());
  std::size_t first = w.find_first_not_of("0.");
  // The mantissa is all zeros, so no exponent can make it large.
  if (first == std::string_view::npos) return 0;
  // For "123.4" the point is at 3 and the first non-zero digit at 0, giving 3. For "0.001" they
  // are at 1 and 4, giving -2, which puts the value in [10^-3, 10^-2). The exponent is then added,
  // so "1e-400" gives 1 - 400 = -399.
  long m = first < dot ? static_cast<long>(dot - first) : -static_cast<long>(first - dot - 1);
  return m + exponent;
}

template <class F>
std::expected<F, std::string> read_float(std::string_view word) {
  if (word.empty()) return std::unexpected("cannot parse float from empty string");
  if (!plain_decimal(word)) return std::unexpected("invalid float literal");
  // from_chars doesn't accept a leading plus sign, although plain_decimal does.
  if (word.front() == '+') word.remove_prefix(1);
  F v{};
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent reads as the nearest subnormal or zero; too
    // large is refused.
    if (magnitude(word) > 0) return std::unexpected("number out of range");
    // Reading again as double rescues floats that are merely tiny: "1e-50" fits a double and
    // narrows to the nearest float, here zero. The magnitude is below 1 at this point, so
    // narrowing can't overflow. When F is double the second read fails the same way and the result
    // is zero.
    double d = 0;
    auto [p2, ec2] = std::from_chars(word.data(), word.data() + word.size(), d);
    return ec2 == std::errc() ? static_cast<F>(d) : F{0};
  }
  if (ec != std::errc() || ptr != word.data() + word.size()) return std::unexpected("invalid float literal");
  if (!std::isfinite(v)) return std::unexpected("number out of range");
  return v;
}

}  // namespace

// Shares plain_decimal with the float readers, so "-.5" and "-1e3" count as numbers while "-x" and
// "-inf" don't.
bool is_negative_number(std::string_view word) { return word.size() > 1 && word.front() == '-' && plain_decimal(word); }

bool is_unsigned(Kind kind) { return kind == Kind::U64 || kind == Kind::U32; }

std::expected<float, std::string> read_f32(std::string_view word) { return read_float<float>(word); }
std::expected<double, std::string> read_f64(std::string_view word) { return read_float<double>(word); }

// Letter case is ignored, so "YES" and "Off" are accepted; surrounding spaces are not stripped.
std::expected<bool, std::string> read_bool(std::string_view word) {
  static constexpr std::string_view kTrue[] = {"y", "yes", "t", "true", "on", "1"};
  static constexpr std::string_view kFalse[] = {"n", "no", "f", "false", "off", "0"};
  std::string lower(word);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (std::ranges::find(kTrue, lower) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, lower) != std::end(kFalse)) return false;
  return std::unexpected("not a boolean word");
}

namespace {
std::string join(const StrList& words, std::string_view sep) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}
}  // namespace

// The error is a tail rather than a full sentence: it starts with ": " or a line break, ready to
// follow text that names the argument.
std::expected<void, std::string> check_value(const Arg& arg, std::string_view word) {
  auto refused = [](const std::string& reason) { return std::unexpected(": " + reason); };
  auto not_possible = [&] { return std::unexpected("\n  [possible values: " + join(arg.possible, ", ") + "]"); };
  switch (arg.kind) {
    case Kind::Switch:
      return {};
    case Kind::Text:
      // An empty list of possible values means that any text is accepted.
      if (!arg.possible.empty() && !arg.possible.contains(word)) return not_possible();
      return {};
    case Kind::Bool:
      // read_bool decides which words pass; arg.possible only supplies the list shown in the
      // message.
      if (!read_bool(word)) return not_possible();
      return {};
    case Kind::U64:
      if (auto v = read_unsigned(word, UINT64_MAX); !v) return refused(v.error());
      return {};
    case Kind::U32:
      if (auto v = read_unsigned(word, UINT32_MAX); !v) return refused(v.error());
      return {};
    case Kind::I64:
      if (auto v = read_signed(word); !v) return refused(v.error());
      return {};
    case Kind::F32:
      if (auto v = read_f32(word); !v) return refused(v.error());
      return {};
    case Kind::F64:
      if (auto v = read_f64(word); !v) return refused(v.error());
      return {};
  }
  return {};
}

// ---- Help pages ------------------------------------------------------------

namespace {

constexpr std::string_view kLongIndent = "          ";

struct Line {
  std::string left;   // what stands in the left column
  std::size_t width;  // its width for alignment (short-only options count 4 less)
  std::string help;
  std::string extras;  // "[default: ...]", "[possible values: ...]"
};

std::string extras_of(const Arg& a) {
  std::string out;
  if (a.default_value) out += "[default: " + std::string(*a.default_value) + "]";
  if (!a.possible.empty()) {
    if (!out.empty()) out += ' ';
    out += "[possible values: " + join(a.possible, ", ") + "]";
  }
  return out;
}

// Lays out the left column so that long names line up: "-h, --help" and "    --help" both put the
// name after four characters. Those four are left out of width, giving 6 for each, while a
// short-only option counts in full. render_lines gets the four back through pad_extra.
Line option_line(const Arg& a) {
  Line l;
  std::string shown = a.display();
  if (a.short_name && !a.long_name.empty()) {
    l.left = std::string{'-', a.short_name} + ", " + shown;
    l.width = l.left.size() - 4;
  } else if (!a.long_name.empty()) {
    l.left = "    " + shown;
    l.width = shown.size();
  } else {
    l.left = shown;
    l.width = shown.size();
  }
  l.help = a.help;
  l.extras = extras_of(a);
  return l;
}

void trim_right(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
}

std::string indent_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The <= lets a final empty line be handled, so a trailing line break survives. Blank lines get
  // no indent, which keeps trailing spaces out of the page.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!out.empty()) out += '\n';
    if (!line.empty()) out += std::string(kLongIndent) + std::string(line);
    start = end + 1;
  }
  return out;
}

// Options and positionals; `pad_extra` is the room short-only options leave.
std::string render_lines(const std::vector<Line>& lines, std::size_t pad_extra, bool long_mode) {
  std::size_t longest = 0;
  for (const auto& l : lines) longest = std::max(longest, l.width);
  std::string out;
  bool first = true;
  for (const auto& l : lines) {
    if (!first) out += long_mode ? "\n\n" : "\n";
    first = false;
    std::string line = "  " + l.left;
    if (long_mode) {
      std::string body = l.help;
      if (!l.extras.empty()) body += (body.empty() ? "" : "\n\n") + l.extras;
      if (!body.empty()) line += "\n" + indent_lines(body);
    } else {
      std::string body = l.help;
      if (!l.extras.empty()) body += (body.empty() ? "" : " ") + l.extras;
      if (!body.empty()) {
        // With "-h, --help" as the widest option, longest is 6 and pad_extra 4, so the column is
        // 12; the left text uses 10 and two spaces follow.
        std::size_t column = longest + pad_extra + 2;
        std::size_t used = l.left.size();
        // Comparing first keeps the unsigned subtraction from wrapping to a huge count.
        line += std::string(column > used ? column - used : 1, ' ') + body;
      }
    }
    out += line;
  }
  return out;
}

// Points to the other page only when the command has a long description, since otherwise "-h" and
// "--help" give the same page.
Str help_switch_text(const Command& cmd, bool long_mode) {
  if (!cmd.has_long_help()) return "Print help";
  return long_mode ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
}

// Rows come in a fixed order: the command's own options, the global ones, then help and, at the
// top level, version. Every entry of root().args is drawn as an option, so positionals don't
// belong there.
std::string options_section(const Command& cmd, bool is_root, bool long_mode) {
  std::vector<Line> lines;
  for (const auto& a : cmd.args)
    if (!a.positional) lines.push_back(option_line(a));
  if (!is_root)
    for (const auto& g : root().args) lines.push_back(option_line(g));
  Arg help;
  help.long_name = "help";
  help.short_name = 'h';
  // Arg defaults to Kind::Text, which would make display() add an empty "<>" after the name.
  help.kind = Kind::Switch;
  help.help = help_switch_text(cmd, long_mode);
  lines.push_back(option_line(help));
  if (is_root) {
    Arg version;
    version.long_name = "version";
    version.short_name = 'V';
    version.kind = Kind::Switch;
    version.help = "Print version";
    lines.push_back(option_line(version));
  }
  return "Options:\n" + render_lines(lines, 4, long_mode);
}

}  // namespace

// Only required options are spelled out; the others are covered by [OPTIONS], which is always
// present because every command has a help switch. Positionals keep their table order, which is
// the order the reader will type them in.
std::string render_usage(const Command& cmd, const std::string& bin, bool /*is_root*/) {
  std::string s = bin + " [OPTIONS]";
  for (const auto& a : cmd.args)
    if (!a.positional && a.required) s += " " + a.display();
  for (const auto& a : cmd.args)
    if (a.positional) s += " " + a.display();
  if (cmd.has_subcommands()) s += " <COMMAND>";
  return s;
}

std::string render_help(const Command& cmd, const std::string& bin, bool is_root, bool long_mode) {
  // Only a command with a long description has a second, longer page.
  long_mode = long_mode && cmd.has_long_help();
  std::string out;
  // The top-level page takes its command list from overview_text() rather than from
  // cmd.subcommands, so a new command doesn't appear there through the table alone.
  if (is_root) {
    out = std::string(cmd.about) + "\n\nUsage: " + render_usage(cmd, bin, true) + "\n\n" + overview_text() + "\n\n" +
          options_section(cmd, true, long_mode) + "\n";
    trim_right(out);
    return out + "\n";
  }
  const Str about = long_mode && cmd.has_long_help() ? cmd.long_about : cmd.about;
  if (!about.empty()) out += std::string(about) + "\n\n";
  out += "Usage: " + render_usage(cmd, bin, false);

  if (cmd.has_subcommands()) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& sub : cmd.subcommands)
      if (!sub.hidden) entries.emplace_back(sub.name, sub.about);
    // "help" has no row in the table. It is added before the widths are measured so that it lines
    // up with the rest.
    entries.emplace_back("help", std::string(kHelpAbout));
    std::size_t longest = 0;
    for (const auto& [name, about_text] : entries) longest = std::max(longest, name.size());
    out += "\n\nCommands:";
    for (const auto& [name, about_text] : entries) {
      std::string line = "  " + name;
      // Pads to two spaces past the longest name: with "screenshot" as the longest, "open" gets 10
      // - 4 + 2 = 8.
      if (!about_text.empty()) line += std::string(longest - name.size() + 2, ' ') + about_text;
      out += "\n" + line;
    }
  }

  std::vector<Line> positionals;
  for (const auto& a : cmd.args) {
    if (!a.positional) continue;
    Line l;
    l.left = a.display();
    l.width = l.left.size();
    l.help = a.help;
    l.extras = extras_of(a);
    positionals.push_back(std::move(l));
  }
  // Positionals have no short-name column, so their width is the full text and pad_extra is 0.
  if (!positionals.empty()) out += "\n\nArguments:\n" + render_lines(positionals, 0, long_mode);
  out += "\n\n" + options_section(cmd, false, long_mode);
  if (!cmd.after_help.empty()) out += "\n\n" + std::string(cmd.after_help);
  // Sections may end in line breaks of their own; trimming first means the page ends in exactly
  // one.
  trim_right(out);
  return out + "\n";
}

}  // namespace tarn::cli::grammar

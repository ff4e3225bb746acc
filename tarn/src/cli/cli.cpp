// Parsing the argument words against the command grammar.

#include "tarn/cli/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cli/grammar.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn::cli {

using grammar::Arg;
using grammar::Command;

// ---- Rewrites before parsing -------------------------------------------------

namespace {

// Index of the command word after the global options, or args.size().
std::size_t command_word(const std::vector<std::string>& args) {
  std::size_t i = 1;
  while (i < args.size()) {
    const std::string& w = args[i];
    if (w == "--socket") {
      i += 2;
    } else if (w.empty() || w.front() != '-') {
      break;
    } else {
      ++i;
    }
  }
  return i;
}

}  // namespace

std::vector<std::string> mark_end_of_flags(std::vector<std::string> args) {
  std::size_t c = command_word(args);
  if (c >= args.size() || (args[c] != "send" && args[c] != "paste")) return args;
  for (std::size_t i = c + 1; i < args.size(); ++i) {
    if (args[i] == "--") {
      args[i] = std::string(kEndOfFlags);
      break;
    }
  }
  return args;
}

std::vector<std::string> rewrite_browser_surface(std::vector<std::string> args, std::span<const std::string> names) {
  std::size_t c = command_word(args);
  if (c >= args.size() || args[c] != "browser") return args;

  std::optional<std::string> surface, workspace;
  // The global options met on the way: they hold anywhere, so they go
  // through in the order written rather than end the target.
  std::vector<std::string> globals;
  std::optional<std::size_t> stop;
  std::size_t i = c + 1;
  while (i < args.size()) {
    const std::string& w = args[i];
    if (w == "--workspace" && i + 1 < args.size()) {
      workspace = args[i + 1];
      i += 2;
    } else if (w.starts_with("--workspace=")) {
      workspace = w.substr(12);
      i += 1;
    } else if (w == "--surface" && i + 1 < args.size()) {
      surface = args[i + 1];
      i += 2;
    } else if (w.starts_with("--surface=")) {
      surface = w.substr(10);
      i += 1;
    } else if (w == "--socket" && i + 1 < args.size()) {
      globals.insert(globals.end(), {w, args[i + 1]});
      i += 2;
    } else if (w == "--json" || w.starts_with("--socket=")) {
      globals.push_back(w);
      i += 1;
    } else if (surface || (!w.empty() && w.front() == '-') || std::ranges::find(names, w) != names.end()) {
      stop = i;
      break;
    } else {
      surface = w;
      i += 1;
    }
  }
  if ((!surface && !workspace) || !stop) return args;
  // After "--" every word is a value: the moved target would read as one,
  // and the parser would blame an option nobody typed.
  if (args[*stop] == "--") return args;

  std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(c) + 1);
  out.insert(out.end(), globals.begin(), globals.end());
  out.push_back(args[*stop]);
  if (surface) {
    out.emplace_back("--surface");
    out.push_back(*surface);
  }
  if (workspace) {
    out.emplace_back("--workspace");
    out.push_back(*workspace);
  }
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(*stop) + 1, args.end());
  return out;
}

std::vector<std::string> browser_subcommand_names() {
  std::vector<std::string> names;
  const Command* browser = grammar::root().find_subcommand("browser");
  if (!browser) return names;
  for (const auto& sub : browser->subcommands) {
    names.emplace_back(sub.name);
    for (grammar::Str alias : sub.aliases) names.emplace_back(alias);
  }
  names.emplace_back("help");
  return names;
}

// ---- The parser ----------------------------------------------------------------

namespace {

Exit usage_error(const std::string& message, const std::string& usage) {
  return Exit{2, "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n",
              Exit::Stream::Stderr};
}

std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }

// How far a word may be from an option's name and still be taken for a
// slip of the fingers while writing it.
constexpr std::size_t kSlips = 2;

// The edits that turn `a` into `b` (a character put in, left out or
// changed, or two neighbours swapped, each counting one), or kSlips + 1
// when there are more than kSlips.
std::size_t slips(std::string_view a, std::string_view b) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > kSlips) return kSlips + 1;
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return std::min(d[a.size()][b.size()], kSlips + 1);
}

// The commands that type into a terminal. A word before the text of one of
// them that is meant as an option of any of them is refused: an agent mixes
// up their options, and typed, the word lands in the focused terminal.
constexpr std::string_view kTypingCommands[] = {"send", "paste", "send-key"};

// What editors and chats turn a typed "--" or "-" into.
constexpr std::string_view kDashes[] = {"\u2014", "\u2013"};  // em dash, en dash

bool starts_with_dash(std::string_view w) {
  return std::ranges::any_of(kDashes, [&](std::string_view d) { return w.starts_with(d); });
}

// The word as its writer meant its letters: dashes read as hyphens, and
// capitals as small letters.
std::string plain(std::string_view w) {
  std::string out;
  for (std::size_t i = 0; i < w.size();) {
    auto dash = std::ranges::find_if(kDashes, [&](std::string_view d) { return w.substr(i).starts_with(d); });
    if (dash != std::end(kDashes)) {
      out += '-';
      i += dash->size();
    } else {
      const char c = w[i++];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// The ways a plain word (with one or more leading hyphens) misses an option
// it was written for, and how far it is from it then; nothing when it does
// not miss it that way. The nearest miss over every option is the one meant.
using Miss = std::optional<std::size_t> (*)(std::string_view word, std::string_view option);

// The option's name with its leading hyphens, one or two, taken off.
std::string_view bare(std::string_view word) {
  word.remove_prefix(word.starts_with("--") ? 2 : word.starts_with('-') ? 1 : 0);
  return word;
}

constexpr Miss kMisses[] = {
    // Right but for its case or its dashes: "--SURFACE", "—surface", "-surface".
    [](std::string_view word, std::string_view option) -> std::optional<std::size_t> {
      if (bare(word) == option) return 0;
      return std::nullopt;
    },
    // Cut short, keeping at least four letters: "--surf".
    [](std::string_view word, std::string_view option) -> std::optional<std::size_t> {
      if (bare(word).size() >= 4 && option.starts_with(bare(word))) return 1;
      return std::nullopt;
    },
    // Given a suffix of its own: "--surface-id".
    [](std::string_view word, std::string_view option) -> std::optional<std::size_t> {
      if (bare(word).starts_with(option) && bare(word).substr(option.size()).starts_with('-')) return 1;
      return std::nullopt;
    },
    // Slips of the fingers: "--surfce", "--sruface".
    [](std::string_view word, std::string_view option) -> std::optional<std::size_t> {
      const std::size_t n = slips(word, "--" + std::string(option));
      if (n <= kSlips) return n;
      return std::nullopt;
    },
};

// Walks the words once, from the top-level command down to the command that
// takes them, and builds `Cli` there.
class Parser {
 public:
  Parser(const std::vector<std::string>& words, std::string program)
      : words_(words), program_(std::move(program)), globals_(grammar::root().args.size()) {}

  std::expected<Cli, Exit> run() { return Level(*this, grammar::root(), program_, true).parse(); }

 private:
  using Fail = std::unexpected<Exit>;

  // Where an option's values go: its own command's slot, or the shared slot
  // of a global option.
  struct Found {
    const Arg* arg = nullptr;
    std::vector<std::string>* slot = nullptr;
  };

  // One command's share of the words.
  class Level {
   public:
    Level(Parser& p, const Command& cmd, std::string bin, bool is_root)
        : p_(p), cmd_(cmd), bin_(std::move(bin)), is_root_(is_root), values_(cmd.args.size()),
          usage_(grammar::render_usage(cmd, bin_, is_root)) {
      for (std::size_t k = 0; k < cmd.args.size(); ++k)
        if (cmd.args[k].positional) positionals_.push_back(k);
    }

    std::expected<Cli, Exit> parse() {
      auto& words = p_.words_;
      auto& i = p_.i_;
      bool trailing = false;
      bool any_word = false;
      while (i < words.size()) {
        const std::string& w = words[i];
        any_word = true;
        auto slot = open_positional();
        bool hyphen_slot = slot && cmd_.args[*slot].hyphen_values;

        // After "--", and once a hyphen-taking text list has begun, every
        // word is a value.
        if (trailing || (hyphen_slot && !values_[*slot].empty())) {
          if (cmd_.has_subcommands()) return error("unexpected argument " + q(w) + " found");
          if (auto ok = add_positional(w); !ok) return Fail(ok.error());
          ++i;
          continue;
        }
        if (w == "--") {
          trailing = true;
          ++i;
          continue;
        }
        if (w.size() > 2 && w.starts_with("--")) {
          if (auto r = long_option(w, hyphen_slot); !r) return Fail(r.error());
          ++i;
          continue;
        }
        // "-0.5" would read as the short option "-0": say how a negative
        // value is written instead.
        if (slot && !hyphen_slot && grammar::is_negative_number(w))
          return error("unexpected argument " + q(w) + " found\n\n  tip: to pass " + q(w) + " as a value, use " +
                       q("-- " + w));
        if (w.size() > 1 && w.front() == '-') {
          if (auto r = short_options(w, hyphen_slot); !r) return Fail(r.error());
          ++i;
          continue;
        }
        // "—surface" is "--surface" as an editor or a chat passes it on.
        if (hyphen_slot && starts_with_dash(w)) {
          if (auto r = text_or_misspelt(w); !r) return Fail(r.error());
          ++i;
          continue;
        }
        if (cmd_.has_subcommands()) {
          ++i;
          if (w == "help") return p_.help_subcommand(cmd_, bin_, is_root_);
          const Command* sub = cmd_.find_subcommand(w);
          if (!sub) return error("unrecognized subcommand " + q(w));
          return Level(p_, *sub, bin_ + " " + sub->name, false).parse();
        }
        if (auto ok = add_positional(w); !ok) return Fail(ok.error());
        ++i;
      }
      return finish(any_word);
    }

   private:
    // Reading one word either carries on or ends the parse.
    using Step = std::expected<void, Exit>;

    Fail error(const std::string& message) const { return Fail(usage_error(message, usage_)); }

    Step long_option(const std::string& w, bool hyphen_slot) {
      std::string_view body = std::string_view(w).substr(2);
      std::size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      bool inline_value = eq != std::string_view::npos;
      if (!inline_value && name == "help") return page(true, Exit::Stream::Stdout, 0);
      if (!inline_value && name == "version" && is_root_) return version();
      Found f = find_long(name);
      if (!f.arg) {
        // Before the first word of a hyphen-taking text list, an unknown
        // option is that first word, unless it is one of the command's
        // options misspelt.
        if (hyphen_slot) return text_or_misspelt(w);
        return error("unexpected argument " + q(w) + " found");
      }
      if (f.arg->is_switch()) {
        // A switch cannot take a value, so "--enter=1" before the text of
        // send is no option at all but the first word of the text.
        if (inline_value && hyphen_slot) return add_positional(w);
        if (inline_value)
          return error("unexpected value " + q(body.substr(eq + 1)) + " for " + q(f.arg->display()) +
                       " found; no more were expected");
        return record(f, "");
      }
      if (inline_value) return record(f, std::string(body.substr(eq + 1)));
      auto v = next_value(f);
      if (!v) return Fail(v.error());
      return record(f, *v);
    }

    // One or more short options in one word; an option that takes a value
    // takes the rest of the word, or else the next word.
    Step short_options(const std::string& w, bool hyphen_slot) {
      for (std::size_t j = 1; j < w.size(); ++j) {
        char c = w[j];
        if (c == 'h') return page(false, Exit::Stream::Stdout, 0);
        if (c == 'V' && is_root_) return version();
        Found f = find_short(c);
        if (!f.arg) {
          if (j == 1 && hyphen_slot) return text_or_misspelt(w);
          return error("unexpected argument " + q(std::string{'-', c}) + " found");
        }
        if (f.arg->is_switch()) {
          if (auto ok = record(f, ""); !ok) return Fail(ok.error());
          continue;
        }
        if (j + 1 < w.size()) return record(f, w.substr(j + 1));
        auto v = next_value(f);
        if (!v) return Fail(v.error());
        return record(f, *v);
      }
      return {};
    }

    // The first word of the text of send or paste, when it does not read
    // as an option of the typing commands written amiss ("--surfce",
    // "--SURFACE=surface:2", "--surf", "--surface-id", "—surface", or
    // paste's "--submt" given to send): typed, such a word and the words
    // after it would land in the focused terminal, not in the one meant.
    // An option counts only where its right spelling would have been read
    // as the option, so "--entr=1" is text as "--enter=1" is.
    Step text_or_misspelt(const std::string& w) {
      const std::size_t eq = w.find('=');
      const std::string word = plain(std::string_view(w).substr(0, eq));
      const Arg* meant = nullptr;
      const Command* of = nullptr;
      std::size_t nearest = kSlips + 1;
      // Ties go to the first option met: the command's own before its
      // siblings'.
      auto consider = [&](const Arg& a, const Command* from) {
        if (a.positional || a.long_name.empty() || (eq != std::string::npos && a.is_switch())) return;
        auto against = [&](std::string_view name) {
          for (Miss miss : kMisses) {
            if (auto n = miss(word, name); n && *n < nearest) {
              nearest = *n;
              meant = &a;
              of = from;
            }
          }
        };
        against(a.long_name);
        for (grammar::Str alias : a.aliases) against(alias);
      };
      for (const Arg& a : cmd_.args) consider(a, nullptr);
      for (const Arg& a : grammar::root().args) consider(a, nullptr);
      if (std::ranges::find(kTypingCommands, std::string_view(cmd_.name)) != std::end(kTypingCommands)) {
        for (std::string_view name : kTypingCommands) {
          const Command* sibling = grammar::root().find_subcommand(name);
          if (!sibling || sibling == &cmd_) continue;
          for (const Arg& a : sibling->args) consider(a, sibling);
        }
      }
      if (!meant) return add_positional(w);
      const std::string where = of ? " in " + q("tarn " + std::string(of->name)) : "";
      return error("unexpected argument " + q(w) + " found\n\n  tip: a similar argument exists" + where + ": " +
                   q("--" + meant->long_name) + "\n  tip: to type " + q(w) + " as text, write " + q("-- " + w));
    }

    std::expected<Cli, Exit> finish(bool any_word) {
      if (cmd_.has_subcommands()) {
        // A group named with nothing after it shows its page; with only
        // options after it, it is a usage error.
        if (!any_word) return page(false, Exit::Stream::Stderr, 2);
        std::string names;
        for (const auto& sub : cmd_.subcommands)
          if (!sub.hidden) names += std::string(sub.name) + ", ";
        return error(q(bin_) + " requires a subcommand but one was not provided\n  [subcommands: " + names + "help]");
      }
      std::string missing;
      for (std::size_t k = 0; k < cmd_.args.size(); ++k)
        if (cmd_.args[k].required && values_[k].empty()) missing += "\n  " + cmd_.args[k].display();
      if (!missing.empty()) return error("the following required arguments were not provided:" + missing);

      Cli cli;
      const auto& globals = grammar::root().args;
      for (std::size_t k = 0; k < globals.size(); ++k)
        if (!p_.globals_[k].empty()) globals[k].store(&cli, p_.globals_[k]);
      cmd_.build(cmd_, values_, cli);
      return cli;
    }

    // The positional argument the next free word would fill, if any.
    std::optional<std::size_t> open_positional() {
      while (next_positional_ < positionals_.size()) {
        std::size_t k = positionals_[next_positional_];
        if (values_[k].size() < cmd_.args[k].max_values) return k;
        ++next_positional_;
      }
      return std::nullopt;
    }

    Step add_positional(const std::string& w) {
      auto k = open_positional();
      if (!k) return error("unexpected argument " + q(w) + " found");
      if (auto ok = grammar::check_value(cmd_.args[*k], w); !ok)
        return error("invalid value " + q(w) + " for " + q(cmd_.args[*k].display()) + ok.error());
      values_[*k].push_back(w);
      return {};
    }

    Step record(const Found& f, const std::string& value) {
      if (!f.arg->list && !f.slot->empty())
        return error("the argument " + q(f.arg->display()) + " cannot be used multiple times");
      if (auto ok = grammar::check_value(*f.arg, value); !ok)
        return error("invalid value " + q(value) + " for " + q(f.arg->display()) + ok.error());
      f.slot->push_back(value);
      return {};
    }

    Found find_long(std::string_view name) {
      for (std::size_t k = 0; k < cmd_.args.size(); ++k) {
        const Arg& a = cmd_.args[k];
        if (a.positional) continue;
        if (a.long_name == name || a.aliases.contains(name)) return {&a, a.global ? &p_.globals_[k] : &values_[k]};
      }
      const auto& globals = grammar::root().args;
      for (std::size_t k = 0; k < globals.size(); ++k)
        if (globals[k].long_name == name) return {&globals[k], &p_.globals_[k]};
      return {};
    }

    Found find_short(char c) {
      for (std::size_t k = 0; k < cmd_.args.size(); ++k)
        if (!cmd_.args[k].positional && cmd_.args[k].short_name == c) return {&cmd_.args[k], &values_[k]};
      return {};
    }

    // The value of an option written without "=": the next word, unless it
    // looks like an option and the option does not take such words. A lone
    // "-" is always a value.
    std::expected<std::string, Exit> next_value(const Found& f) {
      auto& i = p_.i_;
      if (i + 1 < p_.words_.size()) {
        const std::string& w = p_.words_[i + 1];
        if (f.arg->hyphen_values || w.size() <= 1 || w.front() != '-') {
          ++i;
          return w;
        }
        if (grammar::is_negative_number(w)) {
          // An option that holds no negative number refuses the number
          // itself; that says more than a missing value would.
          if (grammar::is_unsigned(f.arg->kind)) {
            ++i;
            return w;
          }
          const std::string attached =
              f.arg->long_name.empty() ? std::string{'-', f.arg->short_name} + w : "--" + f.arg->long_name + "=" + w;
          return error("a value is required for " + q(f.arg->display()) + " but none was supplied\n\n  tip: to pass " +
                       q(w) + " as its value, write " + q(attached));
        }
      }
      return error("a value is required for " + q(f.arg->display()) + " but none was supplied");
    }

    Fail page(bool long_mode, Exit::Stream stream, int status) const {
      return Fail(Exit{status, grammar::render_help(cmd_, bin_, is_root_, long_mode), stream});
    }

    static Fail version() {
      return Fail(Exit{0, std::string(grammar::root().name) + " 0.1.0\n", Exit::Stream::Stdout});
    }

    Parser& p_;
    const Command& cmd_;
    std::string bin_;
    bool is_root_;
    std::vector<std::vector<std::string>> values_;  // per argument of cmd_
    std::vector<std::size_t> positionals_;
    std::size_t next_positional_ = 0;
    std::string usage_;
  };

  // "help [COMMAND]...": the page of the named command, on standard output.
  std::expected<Cli, Exit> help_subcommand(const Command& cmd, std::string bin, bool is_root) {
    const Command* cur = &cmd;
    for (; i_ < words_.size(); ++i_) {
      const std::string& w = words_[i_];
      const std::string usage = bin + " help [COMMAND]...";
      if (w == "help" && cur->has_subcommands()) {
        return Fail(Exit{0,
                         std::string(grammar::kHelpAbout) + "\n\nUsage: " + usage +
                             "\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n",
                         Exit::Stream::Stdout});
      }
      const Command* sub = cur->has_subcommands() ? cur->find_subcommand(w) : nullptr;
      if (!sub) return Fail(usage_error("unrecognized subcommand " + q(w), usage));
      cur = sub;
      bin += " " + sub->name;
      is_root = false;
    }
    return Fail(Exit{0, grammar::render_help(*cur, bin, is_root, true), Exit::Stream::Stdout});
  }

  const std::vector<std::string>& words_;
  std::string program_;
  std::size_t i_ = 1;                              // the next word to read
  std::vector<std::vector<std::string>> globals_;  // values of the global options, wherever written
};

std::string program_name(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? grammar::root().name : name;
}

}  // namespace

std::expected<Cli, Exit> parse_args(std::span<const std::string> args) {
  std::string program = program_name(args.empty() ? std::string() : args.front());
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!tarn_proto::utf8::is_valid(args[i]))
      return std::unexpected(usage_error("invalid UTF-8 was detected in one or more arguments",
                                         grammar::render_usage(grammar::root(), program, true)));
  }
  std::vector<std::string> words(args.begin(), args.end());
  if (words.empty()) words.push_back(program);
  words = mark_end_of_flags(rewrite_browser_surface(std::move(words), browser_subcommand_names()));
  return Parser(words, program).run();
}

Cli parse_cli(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_args(args);
  if (parsed) return std::move(*parsed);
  const Exit& exit = parsed.error();
  std::FILE* out = exit.stream == Exit::Stream::Stdout ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), out);
  std::fflush(out);
  std::exit(exit.status);
}

}  // namespace tarn::cli

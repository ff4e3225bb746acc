// Parsing the argument words against the command grammar.

#include "tarn/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cli_grammar.hpp"

namespace tarn::cli {

using grammar::Arg;
using grammar::Command;

// ---- Rewrites before parsing -------------------------------------------------

namespace {

// Index of the command word after the global options, or args.size().
std::size_t command_word(const std::vector<std::string>& args) {
  // Starts after the program name. `--socket` is the one global skipped together with its value;
  // `--socket=x` is a single word. If `--socket` is the last word, the result is one past
  // args.size(), which is why callers compare with `>=`.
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

// Changes only `send` and `paste`, and only their first `--`. The parser can consume a bare `--`
// without storing it, so the marker word keeps its place visible among the parsed values; later
// `--` words stay as they are.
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

// Moves a surface or workspace written before the browser subcommand behind it, as options. For
// example, `tarn browser s1 --workspace w click x` becomes `tarn browser click --surface s1
// --workspace w x`: `s1` fills the surface, `w` the workspace, and `click` is where the scan
// stops.
std::vector<std::string> rewrite_browser_surface(std::vector<std::string> args, std::span<const std::string> names) {
  std::size_t c = command_word(args);
  if (c >= args.size() || args[c] != "browser") return args;

  std::optional<std::string> surface, workspace;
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
      // With a surface in hand, the next free word must be the subcommand, even an unknown one,
      // which the parser then reports. Without one, a known name is taken as the subcommand, so a
      // surface that shares such a name has to be given with `--surface`.
      i += 1;
    } else if (surface || (!w.empty() && w.front() == '-') || std::ranges::find(names, w) != names.end()) {
      stop = i;
      break;
    } else {
      surface = w;
      i += 1;
    }
  }
  // With nothing to move, or no word to move it behind, the words stay untouched and any error
  // message speaks of what was typed.
  if ((!surface && !workspace) || !stop) return args;

  std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(c) + 1);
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
    names.push_back(sub.name);
    names.insert(names.end(), sub.aliases.begin(), sub.aliases.end());
  }
  // The parser handles `help` itself, so it is not among the subcommands. Without it here,
  // `browser help` would take `help` for a surface.
  names.emplace_back("help");
  return names;
}

// ---- The parser ----------------------------------------------------------------

namespace {

// Decodes each sequence to check its value as well as its shape. E2 82 AC gives 0x2, then 0x82,
// then 0x20AC and passes; ED A0 80 gives 0xD800, a surrogate, and fails. A sequence cut off by the
// end of the text fails too.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t cp;
    // Here `n` is the number of continuation bytes, not the full length. Lead bytes C0 and C1 are
    // refused because they could only encode values below 0x80.
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += n + 1;
  }
  return true;
}

Exit usage_error(const std::string& message, const std::string& usage) {
  return Exit{2, "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n",
              Exit::Stream::Stderr};
}

std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }

// Walks the words once with a single cursor, `i_`, shared by all command levels. `level` reads one
// command's options and positionals and calls itself for a subcommand, never resuming the outer
// level afterwards. Help and version pages leave by the same error path as usage mistakes, as an
// Exit with its own status and stream.
class Parser {
 public:
  Parser(const std::vector<std::string>& words, std::string program)
      : words_(words), program_(std::move(program)), globals_(grammar::root().args.size()) {}

  std::expected<Cli, Exit> run() { return level(grammar::root(), program_, true); }

 private:
  // A null `arg` means the option is unknown. `slot` points into `values` or `globals_`, whose
  // outer vectors are never resized during parsing, so the pointer stays good.
  struct Found {
    const Arg* arg = nullptr;
    std::vector<std::string>* slot = nullptr;
  };

  std::expected<Cli, Exit> level(const Command& cmd, const std::string& bin, bool is_root) {
    // Runs parallel to `cmd.args`: values[k] holds the texts given for cmd.args[k], and an empty
    // list means it was not given.
    std::vector<std::vector<std::string>> values(cmd.args.size());
    std::vector<std::size_t> positionals;
    for (std::size_t k = 0; k < cmd.args.size(); ++k)
      if (cmd.args[k].positional) positionals.push_back(k);
    std::size_t next_positional = 0;
    bool trailing = false;
    bool any_word = false;
    const std::string usage = grammar::render_usage(cmd, bin, is_root);
    auto error = [&](const std::string& msg) { return std::unexpected(usage_error(msg, usage)); };

    // The positional argument the next free word would fill, if any.
    auto open_positional = [&]() -> std::optional<std::size_t> {
      while (next_positional < positionals.size()) {
        std::size_t k = positionals[next_positional];
        if (values[k].size() < cmd.args[k].max_values) return k;
        ++next_positional;
      }
      return std::nullopt;
    };
    auto add_positional = [&](const std::string& w) -> std::expected<void, Exit> {
      auto k = open_positional();
      if (!k) return std::unexpected(usage_error("unexpected argument " + q(w) + " found", usage));
      if (auto ok = grammar::check_value(cmd.args[*k], w); !ok)
        return std::unexpected(
            usage_error("invalid value " + q(w) + " for " + q(cmd.args[*k].display()) + ok.error(), usage));
      values[*k].push_back(w);
      return {};
    };
    // A switch is recorded as one empty string, so a non-empty slot means "seen" for switches too.
    // Global slots are shared by all levels, so a non-list global given before and after the
    // subcommand counts as repeated.
    auto record = [&](const Found& f, const std::string& value) -> std::expected<void, Exit> {
      if (!f.arg->list && !f.slot->empty())
        return std::unexpected(
            usage_error("the argument " + q(f.arg->display()) + " cannot be used multiple times", usage));
      if (auto ok = grammar::check_value(*f.arg, value); !ok)
        return std::unexpected(
            usage_error("invalid value " + q(value) + " for " + q(f.arg->display()) + ok.error(), usage));
      f.slot->push_back(value);
      return {};
    };
    auto find_long = [&](std::string_view name) -> Found {
      for (std::size_t k = 0; k < cmd.args.size(); ++k) {
        const Arg& a = cmd.args[k];
        if (a.positional) continue;
        if (a.long_name == name || std::ranges::find(a.aliases, name) != a.aliases.end())
          return {&a, a.global ? &globals_[k] : &values[k]};
      }
      const auto& globals = grammar::root().args;
      for (std::size_t k = 0; k < globals.size(); ++k)
        if (globals[k].long_name == name) return {&globals[k], &globals_[k]};
      return {};
    };
    auto find_short = [&](char c) -> Found {
      for (std::size_t k = 0; k < cmd.args.size(); ++k)
        if (!cmd.args[k].positional && cmd.args[k].short_name == c) return {&cmd.args[k], &values[k]};
      return {};
    };
    // The value of an option written without "=": the next word, unless it
    // looks like an option and the option does not take such values. A lone
    // "-" is always a value.
    auto next_value = [&](const Found& f) -> std::expected<std::string, Exit> {
      // Falls back to the current word when there is no next one, only to keep the reference
      // valid; the test below then refuses before it is used.
      const std::string& w = words_[i_ + 1 < words_.size() ? i_ + 1 : i_];
      if (i_ + 1 >= words_.size() || (!f.arg->hyphen_values && w.size() > 1 && w.front() == '-'))
        return std::unexpected(usage_error(
            "a value is required for " + q(f.arg->display()) + " but none was supplied", usage));
      // Moves onto the value; the caller's own step then moves past it.
      ++i_;
      return w;
    };

    while (i_ < words_.size()) {
      const std::string& w = words_[i_];
      any_word = true;
      auto slot = open_positional();
      bool hyphen_slot = slot && cmd.args[*slot].hyphen_values;

      // Has to come before the tests for `--` and options: once text has begun, words such as
      // `--help` belong to it.
      if (trailing || (hyphen_slot && !values[*slot].empty())) {
        // Once a hyphen-taking text list has begun, it takes every word.
        if (cmd.has_subcommands()) return error("unexpected argument " + q(w) + " found");
        if (auto ok = add_positional(w); !ok) return std::unexpected(ok.error());
        ++i_;
        continue;
      }
      // The first `--` is consumed without being stored. From then on the branch above takes each
      // word, so a second `--` becomes a positional.
      if (w == "--") {
        trailing = true;
        ++i_;
        continue;
      }

      if (w.size() > 2 && w.starts_with("--")) {
        std::string_view body = std::string_view(w).substr(2);
        // Only the first `=` separates, so `--a=b=c` is option `a` with value `b=c`. Without one,
        // `eq` is npos and the name is the whole body.
        std::size_t eq = body.find('=');
        std::string_view name = body.substr(0, eq);
        if (eq == std::string_view::npos && name == "help") return page(cmd, bin, is_root, true, Exit::Stream::Stdout, 0);
        if (eq == std::string_view::npos && name == "version" && is_root) return version();
        Found f = find_long(name);
        if (!f.arg) {
          // An unknown option may open a hyphen-taking text list. Known options and `--help` are
          // tested first, so they keep their meaning until the list has its first word.
          if (hyphen_slot) {
            if (auto ok = add_positional(w); !ok) return std::unexpected(ok.error());
            ++i_;
            continue;
          }
          return error("unexpected argument " + q(w) + " found");
        }
        std::string value;
        if (f.arg->is_switch()) {
          // Even an empty value, as in `--x=`, is refused for a switch.
          if (eq != std::string_view::npos)
            return error("unexpected value " + q(body.substr(eq + 1)) + " for " + q(f.arg->display()) +
                         " found; no more were expected");
        } else if (eq != std::string_view::npos) {
          value = body.substr(eq + 1);
        } else {
          auto v = next_value(f);
          if (!v) return std::unexpected(v.error());
          value = std::move(*v);
        }
        if (auto ok = record(f, value); !ok) return std::unexpected(ok.error());
        ++i_;
        continue;
      }

      if (w.size() > 1 && w.front() == '-') {
        // One or more short options; a value option takes the rest of the
        // word, or the next word.
        for (std::size_t j = 1; j < w.size(); ++j) {
          char c = w[j];
          if (c == 'h') return page(cmd, bin, is_root, false, Exit::Stream::Stdout, 0);
          if (c == 'V' && is_root) return version();
          Found f = find_short(c);
          if (!f.arg) {
            // Only an unknown first letter turns the whole word into text. Further along, the
            // letters before it have already been recorded as switches, so the word can no longer
            // be taken back and is an error.
            if (j == 1 && hyphen_slot) {
              if (auto ok = add_positional(w); !ok) return std::unexpected(ok.error());
              break;
            }
            return error("unexpected argument " + q(std::string{'-', c}) + " found");
          }
          if (f.arg->is_switch()) {
            if (auto ok = record(f, ""); !ok) return std::unexpected(ok.error());
            continue;
          }
          std::string value;
          if (j + 1 < w.size()) {
            value = w.substr(j + 1);
          } else {
            auto v = next_value(f);
            if (!v) return std::unexpected(v.error());
            value = std::move(*v);
          }
          if (auto ok = record(f, value); !ok) return std::unexpected(ok.error());
          // The value used up the rest of this word, or the next word, so no letters remain to be
          // read.
          break;
        }
        ++i_;
        continue;
      }

      // Words without a leading hyphen arrive here, and so does a lone `-`. The cursor moves on
      // first, so the subcommand's level begins at its own first word; the usage path grows by the
      // full name even when an alias was typed.
      if (cmd.has_subcommands()) {
        ++i_;
        if (w == "help") return help_subcommand(cmd, bin, is_root);
        const Command* sub = cmd.find_subcommand(w);
        if (!sub) return error("unrecognized subcommand " + q(w));
        return level(*sub, bin + " " + sub->name, false);
      }
      if (auto ok = add_positional(w); !ok) return std::unexpected(ok.error());
      ++i_;
    }

    if (cmd.has_subcommands()) {
      // `any_word` belongs to this level. A bare `tarn` prints the help page on stderr with status
      // 2, while `tarn` followed only by options gets the error below, which lists the subcommands
      // that are not hidden.
      if (!any_word) return page(cmd, bin, is_root, false, Exit::Stream::Stderr, 2);
      std::string names;
      for (const auto& sub : cmd.subcommands) {
        if (sub.hidden) continue;
        names += sub.name + ", ";
      }
      return error(q(bin) + " requires a subcommand but one was not provided\n  [subcommands: " + names +
                   "help]");
    }

    // Collects all missing arguments first, so that one message names them together.
    std::string missing;
    for (const auto& a : cmd.args)
      if (a.required && values[&a - cmd.args.data()].empty()) missing += "\n  " + a.display();
    if (!missing.empty()) return error("the following required arguments were not provided:" + missing);

    Cli cli;
    const auto& globals = grammar::root().args;
    // Globals that were not given are skipped, leaving the defaults of `Cli` in place. They are
    // stored before `build` fills in the command from this level's values.
    for (std::size_t k = 0; k < globals.size(); ++k)
      if (!globals_[k].empty()) globals[k].store(&cli, globals_[k]);
    cmd.build(cmd, values, cli);
    return cli;
  }

  // "help [COMMAND]...": the page of the named command, on standard output.
  std::expected<Cli, Exit> help_subcommand(const Command& cmd, std::string bin, bool is_root) {
    // Descends one command per word from where `help` was written, extending `bin` as it goes:
    // `tarn help browser` ends with the page for `tarn browser`. A word that names no subcommand
    // is a usage error, and no words at all give the page of `cmd` itself.
    const Command* cur = &cmd;
    for (; i_ < words_.size(); ++i_) {
      const std::string& w = words_[i_];
      const std::string usage = bin + " help [COMMAND]...";
      if (w == "help" && cur->has_subcommands()) {
        return std::unexpected(Exit{0,
                                    std::string(grammar::kHelpAbout) + "\n\nUsage: " + usage +
                                        "\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n",
                                    Exit::Stream::Stdout});
      }
      const Command* sub = cur->has_subcommands() ? cur->find_subcommand(w) : nullptr;
      if (!sub) return std::unexpected(usage_error("unrecognized subcommand " + q(w), usage));
      cur = sub;
      bin += " " + sub->name;
      is_root = false;
    }
    return page(*cur, bin, is_root, true, Exit::Stream::Stdout, 0);
  }

  // Wraps the page as the error value, which ends parsing at every level at once; `status` still
  // tells requested help (0) from a missing command (2).
  std::unexpected<Exit> page(const Command& cmd, const std::string& bin, bool is_root, bool long_mode,
                             Exit::Stream stream, int status) {
    return std::unexpected(Exit{status, grammar::render_help(cmd, bin, is_root, long_mode), stream});
  }

  std::unexpected<Exit> version() {
    return std::unexpected(Exit{0, grammar::root().name + " 0.1.0\n", Exit::Stream::Stdout});
  }

  // A reference, so the caller's vector must outlive the parser; `parse_args` keeps it in a local
  // variable.
  const std::vector<std::string>& words_;
  std::string program_;
  std::size_t i_ = 1;
  std::vector<std::vector<std::string>> globals_;  // values of the global options, wherever written
};

// Takes the part after the last slash, so `/usr/bin/tarn` gives `tarn`. An empty path, or one
// ending in a slash, falls back to the root command's name.
std::string program_name(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? grammar::root().name : name;
}

}  // namespace

std::expected<Cli, Exit> parse_args(std::span<const std::string> args) {
  std::string program = program_name(args.empty() ? std::string() : args.front());
  // Checks every word except the program name before any rewriting, so the steps that follow, and
  // the messages that quote words, work on valid text.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!valid_utf8(args[i]))
      return std::unexpected(usage_error("invalid UTF-8 was detected in one or more arguments",
                                         grammar::render_usage(grammar::root(), program, true)));
  }
  std::vector<std::string> words(args.begin(), args.end());
  // Keeps index 0 for the program name even with no arguments, as the rewrites and the parser both
  // start at index 1.
  if (words.empty()) words.push_back(program);
  words = mark_end_of_flags(rewrite_browser_surface(std::move(words), browser_subcommand_names()));
  return Parser(words, program).run();
}

// Returns only for a parsed command. Otherwise, which includes help and version requests, it
// prints the text on the chosen stream and ends the process with the status the parser set.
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

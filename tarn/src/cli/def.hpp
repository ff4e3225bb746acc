#pragma once
// The builder the command families write their grammar rows with: a record
// type, its name and help, then one call per argument. A field's type in
// tarn/cli/cli.hpp decides how its value is read; a field that is neither
// optional nor required takes its default from the record's own initializer,
// and help shows that default.

#include <charconv>
#include <utility>

#include "cli/grammar.hpp"

namespace tarn::cli::grammar {

template <class T>
struct Field;

template <class T>
struct Scalar {
  static constexpr bool list = false;
  static constexpr bool optional = false;
};

template <>
struct Field<bool> : Scalar<bool> {
  static constexpr Kind kind = Kind::Switch;
  static bool read(const std::string&) { return true; }
};
template <>
struct Field<std::string> : Scalar<std::string> {
  static constexpr Kind kind = Kind::Text;
  static std::string read(const std::string& w) { return w; }
  static std::string show(const std::string& v) { return v; }
};
template <>
struct Field<std::filesystem::path> : Scalar<std::filesystem::path> {
  static constexpr Kind kind = Kind::Text;
  static std::filesystem::path read(const std::string& w) { return std::filesystem::path(w); }
};
template <>
struct Field<std::uint64_t> : Scalar<std::uint64_t> {
  static constexpr Kind kind = Kind::U64;
  static std::uint64_t read(const std::string& w) { return *read_unsigned(w, UINT64_MAX); }
  static std::string show(std::uint64_t v) { return std::to_string(v); }
};
template <>
struct Field<std::uint32_t> : Scalar<std::uint32_t> {
  static constexpr Kind kind = Kind::U32;
  static std::uint32_t read(const std::string& w) { return static_cast<std::uint32_t>(*read_unsigned(w, UINT32_MAX)); }
};
template <>
struct Field<std::int64_t> : Scalar<std::int64_t> {
  static constexpr Kind kind = Kind::I64;
  static std::int64_t read(const std::string& w) { return *read_signed(w); }
};
template <>
struct Field<float> : Scalar<float> {
  static constexpr Kind kind = Kind::F32;
  static float read(const std::string& w) { return *read_f32(w); }
};
template <>
struct Field<double> : Scalar<double> {
  static constexpr Kind kind = Kind::F64;
  static double read(const std::string& w) { return *read_f64(w); }
  // Shortest form that reads back as the same number: 30.0 shows as "30".
  static std::string show(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }
};
template <class T>
struct Field<std::optional<T>> : Field<T> {
  static constexpr bool optional = true;
};
// A boolean-valued option, as opposed to a switch.
template <>
struct Field<std::optional<bool>> {
  static constexpr Kind kind = Kind::Bool;
  static constexpr bool list = false;
  static constexpr bool optional = true;
  static bool read(const std::string& w) { return *read_bool(w); }
};
template <>
struct Field<std::vector<std::string>> {
  static constexpr Kind kind = Kind::Text;
  static constexpr bool list = true;
  static constexpr bool optional = true;
};

// The optional parts of one argument's entry, written with designated
// initializers in the table below.
struct Opts {
  std::string_view value;             // placeholder, when not the option's name in capitals
  std::string_view help;
  std::vector<std::string> aliases;   // hidden, with their dashes
  char short_name = 0;
  std::vector<std::string> possible;  // the only words accepted
  bool required = false;
  bool hyphen = false;  // takes words that begin with "-" as values
  std::size_t max = kUnbounded;
};

inline std::string strip_dashes(std::string_view flag) {
  while (!flag.empty() && flag.front() == '-') flag.remove_prefix(1);
  return std::string(flag);
}

inline std::string placeholder_of(std::string_view name) {
  std::string out;
  for (char c : name) out += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

template <class R>
using Place = std::function<void(R&&, Cli&)>;

template <class R>
class Def {
 public:
  Def(std::string_view name, std::string_view about) {
    cmd_.name = name;
    cmd_.about = about;
  }

  Def& alias(std::string_view a) {
    cmd_.aliases.emplace_back(a);
    return *this;
  }
  Def& long_about(std::string_view text) {
    cmd_.long_about = text;
    return *this;
  }
  Def& after_help(std::string_view text) {
    cmd_.after_help = text;
    return *this;
  }
  Def& hidden() {
    cmd_.hidden = true;
    return *this;
  }

  template <class T>
  Def& pos(T R::*field, std::string_view value_name, Opts o = {}) {
    Arg a = make(field, o);
    a.positional = true;
    a.value_name = value_name;
    if (!a.list) a.max_values = 1;
    cmd_.args.push_back(std::move(a));
    return *this;
  }

  // `flag` is "--name" or, for a short-only option, "-x".
  template <class T>
  Def& opt(T R::*field, std::string_view flag, Opts o = {}) {
    Arg a = make(field, o);
    if (flag.starts_with("--")) {
      a.long_name = strip_dashes(flag);
    } else {
      a.short_name = flag[1];
    }
    if (!a.is_switch()) a.value_name = o.value.empty() ? placeholder_of(a.long_name) : std::string(o.value);
    cmd_.args.push_back(std::move(a));
    return *this;
  }

  // The terminal commands' target pair, at this place among the options.
  Def& target(Target R::*field) {
    add_pair(field, &Target::surface, "surface", {"panel"},
             "Target surface (default: $TARN_SURFACE_ID, else the focused one)");
    add_pair(field, &Target::workspace, "workspace", {},
             "Workspace context: without --surface, its focused surface");
    return *this;
  }

  Command done(Place<R> place) {
    // The browser subcommands all end with their own target pair.
    if constexpr (requires { requires std::is_same_v<decltype(R::target), BrowserTarget>; }) {
      add_pair(&R::target, &BrowserTarget::surface, "surface", {},
               "Browser surface (default: a browser in the caller's workspace)");
      add_pair(&R::target, &BrowserTarget::workspace, "workspace", {},
               "Without --surface, a browser in this workspace instead of the caller's");
    }
    cmd_.build = [place = std::move(place)](const Command& self, const std::vector<std::vector<std::string>>& values,
                                            Cli& out) {
      R record{};
      for (std::size_t i = 0; i < self.args.size(); ++i) {
        if (!values[i].empty()) self.args[i].store(&record, values[i]);
      }
      place(std::move(record), out);
    };
    return std::move(cmd_);
  }

 private:
  template <class T>
  static Arg make(T R::*field, const Opts& o) {
    using F = Field<T>;
    Arg a;
    a.kind = F::kind;
    a.list = F::list;
    a.help = o.help;
    for (const auto& al : o.aliases) a.aliases.push_back(strip_dashes(al));
    a.short_name = o.short_name;
    a.possible = o.possible;
    if (a.kind == Kind::Bool) a.possible = {"true", "false"};
    a.required = o.required;
    a.hyphen_values = o.hyphen;
    a.max_values = o.max;
    if constexpr (!F::optional && requires(T v) { F::show(v); }) {
      if (!a.required) a.default_value = F::show(R{}.*field);
    }
    a.store = [field](void* record, const std::vector<std::string>& values) {
      T& slot = static_cast<R*>(record)->*field;
      if constexpr (F::list) {
        slot = values;
      } else {
        slot = F::read(values.front());
      }
    };
    return a;
  }

  template <class Pair>
  void add_pair(Pair R::*field, OptText Pair::*member, std::string_view name, std::vector<std::string> aliases,
                std::string_view help) {
    Arg a;
    a.long_name = name;
    a.aliases = std::move(aliases);
    a.value_name = placeholder_of(name);
    a.help = help;
    a.store = [field, member](void* record, const std::vector<std::string>& values) {
      (static_cast<R*>(record)->*field).*member = values.front();
    };
    cmd_.args.push_back(std::move(a));
  }

  Command cmd_;
};

// How each level's records land in `Cli`.
template <class R>
void as_cmd(R&& r, Cli& out) {
  out.cmd = std::move(r);
}
template <class R>
void as_browser(R&& r, Cli& out) {
  out.cmd = cmd::Browser{BrowserCmd{std::move(r)}};
}
struct NoArgs {};
inline Place<NoArgs> as_hook(ClaudeHookCmd event) {
  return [event](NoArgs&&, Cli& out) { out.cmd = cmd::Hooks{HooksCmd{hooks::Claude{event}}}; };
}

inline Command group(std::string_view name, std::string_view about, std::vector<Command> subcommands) {
  Command c;
  c.name = name;
  c.about = about;
  c.subcommands = std::move(subcommands);
  return c;
}

// Words and help shared by several families.
inline const std::vector<std::string> kSides = {"left", "right", "up", "down", "l", "r", "u", "d"};
inline constexpr std::string_view kKelp = "Accepted for kelp compatibility";
inline constexpr std::string_view kKelpClose = "Accepted for kelp compatibility; tarn closes without asking";

}  // namespace tarn::cli::grammar

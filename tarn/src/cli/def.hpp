#pragma once
// The builder the command families write their grammar rows with: a record
// type, its name and help, then one call per argument, naming the record's
// field. Everything is worked out by the compiler: the rows end up as
// constant arrays (see commands/family.hpp). A field's type in
// tarn/cli/cli.hpp decides how its value is read; a field that is neither
// optional nor required takes its default from the record's own initializer,
// and help shows that default.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>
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
  static constexpr std::string show(const std::string& v) { return v; }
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
  static constexpr std::string show(std::uint64_t v) {
    std::string digits;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v != 0);
    return digits;
  }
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
  // The shortest form that reads back as the same number: 30.0 shows as
  // "30". Worked out by the compiler, which knows only whole numbers here; a
  // default with a fraction stops the build rather than show wrongly.
  static constexpr std::string show(double v) {
    if (!(v >= 0 && v < 1e15) || static_cast<double>(static_cast<std::uint64_t>(v)) != v)
      throw "a default that is no whole number needs its text written out";
    return Field<std::uint64_t>::show(static_cast<std::uint64_t>(v));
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
// initializers in the families' rows.
struct Opts {
  Str value;  // placeholder, when not the option's name in capitals
  Str help;
  StrList aliases;  // hidden long names, without dashes: "panel tab"
  char short_name = 0;
  StrList possible;  // the only words accepted: "left right"
  bool required = false;
  bool hyphen = false;  // takes words that begin with "-" as values
  std::size_t max = kUnbounded;
};

namespace detail {

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using type = T;
};

// Text kept by the compiler for the program's whole life.
template <std::size_t N>
struct FixedText {
  char data[N]{};
  std::size_t size = 0;
};

// The help text of a field's default: its value in a record made with the
// record's own initializers.
template <auto FieldPtr>
inline constexpr auto kDefaultText = [] {
  using M = MemberOf<decltype(FieldPtr)>;
  constexpr std::size_t kRoom = 64;
  FixedText<kRoom> out;
  const std::string shown = Field<typename M::type>::show(typename M::record{}.*FieldPtr);
  if (shown.size() > kRoom) throw "a default too long to show";
  for (char c : shown) out.data[out.size++] = c;
  return out;
}();

template <auto FieldPtr>
void store_field(void* record, const std::vector<std::string>& values) {
  using M = MemberOf<decltype(FieldPtr)>;
  using F = Field<typename M::type>;
  auto& slot = static_cast<typename M::record*>(record)->*FieldPtr;
  if constexpr (F::list) {
    slot = values;
  } else {
    slot = F::read(values.front());
  }
}

template <auto PairPtr, auto MemberPtr>
void store_in_pair(void* record, const std::vector<std::string>& values) {
  using M = MemberOf<decltype(PairPtr)>;
  (static_cast<typename M::record*>(record)->*PairPtr).*MemberPtr = values.front();
}

}  // namespace detail

// At most this many arguments per command (the compiler says when a row has more).
inline constexpr std::size_t kMaxArgs = 16;

// One command's row while the compiler builds it; families pack the rows
// into constant arrays.
struct Draft {
  Command cmd;
  std::array<Arg, kMaxArgs> args{};
  std::size_t count = 0;

  constexpr void add(const Arg& a) {
    if (count == kMaxArgs) throw "too many arguments for one command: raise kMaxArgs";
    args[count++] = a;
  }
};

template <class R>
class Def : public Draft {
 public:
  constexpr Def(Str name, Str about) {
    cmd.name = name;
    cmd.about = about;
  }

  constexpr Def&& alias(StrList a) && {
    cmd.aliases = a;
    return std::move(*this);
  }
  constexpr Def&& long_about(Str text) && {
    cmd.long_about = text;
    return std::move(*this);
  }
  constexpr Def&& after_help(Str text) && {
    cmd.after_help = text;
    return std::move(*this);
  }
  constexpr Def&& hidden() && {
    cmd.hidden = true;
    return std::move(*this);
  }

  template <auto FieldPtr>
  constexpr Def&& pos(Str value_name, Opts o = {}) && {
    Arg a = make<FieldPtr>(o);
    a.positional = true;
    a.value_name = value_name;
    if (!a.list) a.max_values = 1;
    add(a);
    return std::move(*this);
  }

  // `flag` is "--name" or, for a short-only option, "-x".
  template <auto FieldPtr>
  constexpr Def&& opt(Str flag, Opts o = {}) && {
    Arg a = make<FieldPtr>(o);
    if (flag.starts_with("--")) {
      a.long_name = Str(flag.substr(2));
    } else {
      a.short_name = flag[1];
    }
    if (!a.is_switch()) a.value_name = o.value.empty() ? ValueName::of_option(a.long_name) : ValueName(o.value);
    add(a);
    return std::move(*this);
  }

  // The terminal commands' target pair, at this place among the options.
  template <auto TargetPtr>
  constexpr Def&& target() && {
    add(pair<TargetPtr, &Target::surface>("surface", "panel",
                                          "Target surface (default: $TARN_SURFACE_ID, else the focused one)"));
    add(pair<TargetPtr, &Target::workspace>("workspace", "",
                                            "Workspace context: without --surface, its focused surface"));
    return std::move(*this);
  }

  // Ends the row: `place(R&&, Cli&)`, a lambda without captures, puts the
  // parsed record into `Cli`.
  template <class Place>
  constexpr Def&& done(Place) && {
    static_assert(std::is_empty_v<Place> && std::is_default_constructible_v<Place>,
                  "a row's place is a lambda without captures");
    // The browser subcommands all end with their own target pair.
    if constexpr (requires { requires std::is_same_v<decltype(R::target), BrowserTarget>; }) {
      add(pair<&R::target, &BrowserTarget::surface>("surface", "",
                                                    "Browser surface (default: a browser in the caller's workspace)"));
      add(pair<&R::target, &BrowserTarget::workspace>(
          "workspace", "", "Without --surface, a browser in this workspace instead of the caller's"));
    }
    cmd.build = &build<Place>;
    return std::move(*this);
  }

 private:
  template <auto FieldPtr>
  static constexpr Arg make(const Opts& o) {
    using T = typename detail::MemberOf<decltype(FieldPtr)>::type;
    using F = Field<T>;
    Arg a;
    a.kind = F::kind;
    a.list = F::list;
    a.help = o.help;
    a.aliases = o.aliases;
    a.short_name = o.short_name;
    a.possible = o.possible;
    if (a.kind == Kind::Bool) a.possible = "true false";
    a.required = o.required;
    a.hyphen_values = o.hyphen;
    a.max_values = o.max;
    if constexpr (!F::optional && requires(T v) { F::show(v); }) {
      if (!a.required) {
        const auto& text = detail::kDefaultText<FieldPtr>;
        a.default_value = Str(std::string_view(text.data, text.size));
      }
    }
    a.store = &detail::store_field<FieldPtr>;
    return a;
  }

  template <auto PairPtr, auto MemberPtr>
  static constexpr Arg pair(Str name, StrList aliases, Str help) {
    Arg a;
    a.long_name = name;
    a.aliases = aliases;
    a.value_name = ValueName::of_option(name);
    a.help = help;
    a.store = &detail::store_in_pair<PairPtr, MemberPtr>;
    return a;
  }

  template <class Place>
  static void build(const Command& self, const std::vector<std::vector<std::string>>& values, Cli& out) {
    R record{};
    for (std::size_t i = 0; i < self.args.size(); ++i) {
      if (!values[i].empty()) self.args[i].store(&record, values[i]);
    }
    Place{}(std::move(record), out);
  }
};

// How each level's records land in `Cli`.
inline constexpr auto as_cmd = [](auto&& r, Cli& out) { out.cmd = std::move(r); };
inline constexpr auto as_browser = [](auto&& r, Cli& out) { out.cmd = cmd::Browser{BrowserCmd{std::move(r)}}; };
struct NoArgs {};

constexpr Draft group(Str name, Str about, Commands subcommands, Str after_help = {}) {
  Draft d;
  d.cmd.name = name;
  d.cmd.about = about;
  d.cmd.subcommands = subcommands;
  d.cmd.after_help = after_help;
  return d;
}

// Words and help shared by several families.
inline constexpr StrList kSides = "left right up down l r u d";
inline constexpr Str kKelp = "Accepted for kelp compatibility";
inline constexpr Str kKelpClose = "Accepted for kelp compatibility; tarn closes without asking";

}  // namespace tarn::cli::grammar

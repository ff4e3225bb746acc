#pragma once
// A command family (workspaces, panes, terminals, notifications, browser,
// other) keeps together, in commands/<family>.cpp, the grammar rows of its
// commands, what each sends to the daemon and how it shows the answer.
//
// Adding a command: its record in tarn/cli/cli.hpp (and in the `Cmd` or
// `BrowserCmd` variant), then one `add` in its family's table, with its test.
// Handlers are found by the record's type, so the place of a row in the
// table decides only where help lists it.

#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cli/def.hpp"
#include "tarn/commands/commands.hpp"

namespace tarn::commands {

namespace detail {
template <class R, class V>
struct IndexIn;
template <class R, class... T>
struct IndexIn<R, std::variant<T...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<R, T>...};
    for (std::size_t i = 0; i < sizeof...(T); ++i)
      if (same[i]) return i;
    return sizeof...(T);
  }();
  static_assert(value < sizeof...(T), "the record is no alternative of the command variant");
};
}  // namespace detail

// What the commands of one level (the top level, or `browser`) do once
// parsed, by the index of their record in the level's variant. A command
// with a `run` is carried out by it; else its `translate` gives the one
// request, sent and printed by the driver; with neither, start-up or the
// driver handles it before translation.
template <class V>
struct Handlers {
  using Translate = Result<Translation> (*)(V&);
  using Run = Result<void> (*)(V&, bool json, const Io& io);
  std::array<Translate, std::variant_size_v<V>> translate{};
  std::array<Run, std::variant_size_v<V>> run{};
};

// The handlers of one command, by its record's index in the variant.
template <class V>
struct Handler {
  static constexpr std::size_t kNone = std::variant_size_v<V>;
  std::size_t index = kNone;  // kNone: carried out by start-up or the driver
  typename Handlers<V>::Translate translate = nullptr;
  typename Handlers<V>::Run run = nullptr;
};

// One row of a family's table: its grammar and its handlers.
template <class V>
struct Row : cli::grammar::Draft, Handler<V> {
  using Variant = V;
};

// The grammar and the handlers of every command, gathered once from the
// families' constant tables.
struct Registry {
  cli::grammar::Commands rows;  // the top-level commands, in help order
  Handlers<cli::Cmd> cmd;
  Handlers<cli::BrowserCmd> browser;

  // Adds a family's table (see `packed` below).
  template <class V>
  void add(std::span<const cli::grammar::Command> grammar, std::span<const Handler<V>> handled) {
    auto& h = handlers<V>();
    for (const Handler<V>& one : handled) {
      if (one.index == Handler<V>::kNone) continue;
      h.translate[one.index] = one.translate;
      h.run[one.index] = one.run;
    }
    if constexpr (std::is_same_v<V, cli::Cmd>) rows.append(grammar.data(), grammar.size());
  }

 private:
  template <class V>
  Handlers<V>& handlers() {
    if constexpr (std::is_same_v<V, cli::Cmd>) {
      return cmd;
    } else {
      return browser;
    }
  }
};
const Registry& registry();
// The top-level rows, for the grammar's root.
const cli::grammar::Commands& top_level_rows();

namespace detail {
template <class V, class R, class F>
Result<Translation> translate_as(V& v) {
  return F{}(std::get<R>(v));
}
template <class V, class R, class F>
Result<void> run_as(V& v, bool json, const Io& io) {
  return F{}(std::get<R>(v), json, io);
}
template <class F>
inline constexpr bool kPlainLambda = (std::is_empty_v<F> && std::is_default_constructible_v<F>);
}  // namespace detail

// A named function as a handler: `fn<send_text>`.
template <auto F>
inline constexpr auto fn = [](auto&... args) { return F(args...); };

// The rows of one level, written by a family as one constant array:
//   constexpr Row<cli::Cmd> kRows[] = {Rows<cli::Cmd>::add(Def<R>(...)..., translate), ...};
// Handlers are lambdas without captures.
template <class V>
struct Rows {
  // A command that is one request: `translate(R&)` gives its method,
  // params and printer.
  template <class R, class T>
  static constexpr Row<V> add(cli::grammar::Def<R> def, T translate) {
    return handled<R>(finish(std::move(def)), translate);
  }
  // A command that needs more than one request, its own checks or
  // standard input: `run(R&, json, io)` carries it out.
  template <class R, class T, class U>
  static constexpr Row<V> add(cli::grammar::Def<R> def, T translate, U run) {
    return handled<R>(finish(std::move(def)), translate, run);
  }
  template <class R, class U>
  static constexpr Row<V> add_run(cli::grammar::Def<R> def, U run) {
    Row<V> r = with_index<R>(finish(std::move(def)));
    set_run<R>(r, run);
    return r;
  }
  // Handlers of a command whose row is built apart (a group).
  template <class R, class T, class U>
  static constexpr Row<V> handled(cli::grammar::Draft draft, T translate, U run) {
    Row<V> r = handled<R>(std::move(draft), translate);
    set_run<R>(r, run);
    return r;
  }
  template <class R, class T>
  static constexpr Row<V> handled(cli::grammar::Draft draft, T) {
    static_assert(detail::kPlainLambda<T>, "a handler is a lambda without captures");
    Row<V> r = with_index<R>(std::move(draft));
    r.translate = &detail::translate_as<V, R, T>;
    return r;
  }
  // A row that start-up or the driver carries out itself; a finished `Def`
  // or a group.
  static constexpr Row<V> row(cli::grammar::Draft draft) {
    Row<V> r;
    static_cast<cli::grammar::Draft&>(r) = std::move(draft);
    return r;
  }

 private:
  template <class R>
  static constexpr std::size_t index = detail::IndexIn<R, V>::value;

  template <class R>
  static constexpr cli::grammar::Draft finish(cli::grammar::Def<R> def) {
    if constexpr (std::is_same_v<V, cli::BrowserCmd>) {
      return std::move(def).done(cli::grammar::as_browser);
    } else {
      return std::move(def).done(cli::grammar::as_cmd);
    }
  }
  template <class R>
  static constexpr Row<V> with_index(cli::grammar::Draft draft) {
    Row<V> r = row(std::move(draft));
    r.index = index<R>;
    return r;
  }
  template <class R, class U>
  static constexpr void set_run(Row<V>& r, U) {
    static_assert(detail::kPlainLambda<U>, "a handler is a lambda without captures");
    r.run = &detail::run_as<V, R, U>;
  }
};

// A family's rows packed by the compiler: each command's arguments in one
// shared array, each row's grammar pointing into it.
template <const auto& Table>
struct packed {
  static constexpr std::size_t kRows = std::size(Table);
  static constexpr std::size_t kArgs = [] {
    std::size_t n = 0;
    for (const auto& row : Table) n += row.count;
    return n;
  }();
  static constexpr std::array<cli::grammar::Arg, kArgs> args = [] {
    std::array<cli::grammar::Arg, kArgs> out{};
    std::size_t k = 0;
    for (const auto& row : Table)
      for (std::size_t i = 0; i < row.count; ++i) out[k++] = row.args[i];
    return out;
  }();
  static constexpr std::array<cli::grammar::Command, kRows> commands = [] {
    std::array<cli::grammar::Command, kRows> out{};
    std::size_t k = 0;
    for (std::size_t r = 0; r < kRows; ++r) {
      out[r] = Table[r].cmd;
      out[r].args = std::span<const cli::grammar::Arg>(args.data() + k, Table[r].count);
      k += Table[r].count;
    }
    return out;
  }();
  using V = typename std::remove_cvref_t<decltype(Table[0])>::Variant;
  static constexpr std::array<Handler<V>, kRows> handlers = [] {
    std::array<Handler<V>, kRows> out{};
    for (std::size_t r = 0; r < kRows; ++r) out[r] = Table[r];
    return out;
  }();
  // The level's list of commands, for a group.
  static constexpr cli::grammar::Commands list() { return cli::grammar::Commands(commands.data(), kRows); }
};

// Adds a family's packed table to the registry.
template <const auto& Table>
void add_rows(Registry& r) {
  using P = packed<Table>;
  r.add(std::span<const cli::grammar::Command>(P::commands), std::span<const Handler<typename P::V>>(P::handlers));
}

// The families, in the order of the command table.
void add_server(Registry& r);  // other.cpp: the daemon comes first
void add_workspaces(Registry& r);
void add_panes(Registry& r);
void add_terminals(Registry& r);
void add_notifications(Registry& r);
void add_browser(Registry& r);
void add_other(Registry& r);

// ---- helpers of the families

inline Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
inline Json opt(const std::optional<bool>& v) { return v ? Json(*v) : Json(); }
inline Json opt(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); }
inline Json opt(const std::optional<std::uint32_t>& v) { return v ? Json(static_cast<std::uint64_t>(*v)) : Json(); }
inline Json number(double v) { return std::isfinite(v) ? Json(v) : Json(); }

inline const std::optional<std::string>& first_of(const std::optional<std::string>& a,
                                                  const std::optional<std::string>& b) {
  return a ? a : b;
}

inline Translation tr(std::string method, Json params, Printer printer) {
  return Translation{std::move(params), std::move(method), std::move(printer)};
}

// Sends the one request of a translation and prints its answer.
Result<void> request(Result<Translation> t, bool json, const Io& io);
// Prints a result with the given printer.
Result<void> print_with(const Io& io, const Printer& printer, const Json& result, bool json);
// "OK", or the result itself with --json.
Result<void> print_result(const Io& io, const Json& result, bool json);

// Reading results by key: a missing or mistyped member takes its default.
namespace read {
// Member `key` of an object, null otherwise.
const Json& member(const Json& v, std::string_view key);
const std::string* text_of(const Json& v, std::string_view key);
std::string raw_text(const Json& v, std::string_view key, std::string_view fallback = {});
// What a printer shows of a text member. The texts come from other people
// (names, notifications, log lines, page titles), so their control
// characters are shown as escapes rather than handed to the user's terminal.
std::string text(const Json& v, std::string_view key, std::string_view fallback = {});
// The elements of list `key`, empty when it is no array.
const Json& list(const Json& v, std::string_view key);
bool has_member(const Json& v, std::string_view key);
}  // namespace read

}  // namespace tarn::commands

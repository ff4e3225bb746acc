#pragma once
// A command family (workspaces, panes, terminals, notifications, browser,
// other) keeps together, in commands/<family>.cpp, the grammar rows of its
// commands, what each sends to the daemon and how it shows the answer.
//
// Adding a command: its record in tarn/cli/cli.hpp (and in the `Cmd` or
// `BrowserCmd` variant), then one `add` in its family's file, with its test.
// Handlers are found by the record's type, so the place of a row in the
// table decides only where help lists it.

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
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
  using Translate = std::function<Result<Translation>(V&)>;
  using Run = std::function<Result<void>(V&, bool json, const Io& io)>;
  std::array<Translate, std::variant_size_v<V>> translate;
  std::array<Run, std::variant_size_v<V>> run;
};

// The grammar and the handlers of every command, built once from the families.
struct Registry {
  std::vector<cli::grammar::Command> rows;  // the top-level commands, in help order
  Handlers<cli::Cmd> cmd;
  Handlers<cli::BrowserCmd> browser;
};
const Registry& registry();
// The rows, moved out once into the grammar's root (they are not copied:
// building the table is most of a short command's work).
std::vector<cli::grammar::Command> take_rows();

// Where a family adds its commands: rows in order, handlers by type.
template <class V>
class Table {
 public:
  Table(std::vector<cli::grammar::Command>& rows, Handlers<V>& handlers) : rows_(rows), h_(handlers) {}

  // A command that is one request: `translate(R&)` gives its method,
  // params and printer.
  template <class R, class T>
  Table& add(cli::grammar::Def<R> def, T translate) {
    return handle_translate<R>(std::move(translate)).row(def.done(place<R>));
  }
  // A command that needs more than one request, its own checks or
  // standard input: `run(R&, json, io)` carries it out.
  template <class R, class T, class U>
  Table& add(cli::grammar::Def<R> def, T translate, U run) {
    return handle_run<R>(std::move(run)).add(std::move(def), std::move(translate));
  }
  template <class R, class U>
  Table& add_run(cli::grammar::Def<R> def, U run) {
    return handle_run<R>(std::move(run)).row(def.done(place<R>));
  }
  // Handlers of a command whose row is built apart (a group).
  template <class R, class T>
  Table& handle_translate(T translate) {
    h_.translate[index<R>] = [f = std::move(translate)](V& v) -> Result<Translation> { return f(std::get<R>(v)); };
    return *this;
  }
  template <class R, class U>
  Table& handle_run(U run) {
    h_.run[index<R>] = [f = std::move(run)](V& v, bool json, const Io& io) -> Result<void> {
      return f(std::get<R>(v), json, io);
    };
    return *this;
  }
  // A row that start-up or the driver carries out itself.
  Table& row(cli::grammar::Command c) {
    rows_.push_back(std::move(c));
    return *this;
  }

 private:
  template <class R>
  static constexpr std::size_t index = detail::IndexIn<R, V>::value;

  template <class R>
  static void place(R&& r, cli::Cli& out) {
    if constexpr (std::is_same_v<V, cli::BrowserCmd>) {
      cli::grammar::as_browser<R>(std::move(r), out);
    } else {
      cli::grammar::as_cmd<R>(std::move(r), out);
    }
  }

  std::vector<cli::grammar::Command>& rows_;
  Handlers<V>& h_;
};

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

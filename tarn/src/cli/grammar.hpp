#pragma once
// The command grammar: plain data describing every command, argument and
// option once. The parser, the help pages, the conversion into the records of
// tarn/cli/cli.hpp and the browser rewrite's name list are all driven by it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/cli/cli.hpp"

namespace tarn::cli::grammar {

// How a value word is read; fixed by the record field's type.
enum class Kind { Switch, Text, Bool, U64, U32, I64, F32, F64 };

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// A text of the table: a string literal, so the table is constant data that
// costs a short command nothing to build. Wherever a std::string is wanted it
// turns into one.
struct Str : std::string_view {
  constexpr Str() = default;
  constexpr Str(const char* s) : std::string_view(s) {}
  constexpr Str(std::string_view s) : std::string_view(s) {}
  operator std::string() const { return std::string(data(), size()); }

  friend std::string operator+(std::string a, Str b) { return a.append(b); }
  friend std::string operator+(Str a, const std::string& b) { return std::string(a).append(b); }
  friend std::string operator+(const char* a, Str b) { return std::string(a).append(b); }
  friend std::string operator+(Str a, const char* b) { return std::string(a).append(b); }
};

// Words of the table written as one text, one space between them (aliases,
// possible values).
class StrList {
 public:
  class iterator {
   public:
    using value_type = Str;
    using difference_type = std::ptrdiff_t;
    constexpr iterator() = default;
    constexpr explicit iterator(std::string_view rest) : rest_(rest) {}
    constexpr Str operator*() const { return Str(rest_.substr(0, rest_.find(' '))); }
    constexpr iterator& operator++() {
      const auto space = rest_.find(' ');
      rest_ = space == std::string_view::npos ? std::string_view() : rest_.substr(space + 1);
      return *this;
    }
    constexpr iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    constexpr bool operator==(const iterator& o) const {
      return rest_.empty() ? o.rest_.empty() : rest_.data() == o.rest_.data() && rest_.size() == o.rest_.size();
    }

   private:
    std::string_view rest_;
  };

  constexpr StrList() = default;
  constexpr StrList(const char* words) : words_(words) {}
  constexpr iterator begin() const { return iterator(words_); }
  constexpr iterator end() const { return iterator(); }
  constexpr bool empty() const { return words_.empty(); }
  constexpr bool contains(std::string_view word) const {
    for (Str w : *this)
      if (w == word) return true;
    return false;
  }

 private:
  std::string_view words_;
};

// The placeholder of a value in help: given, or the option's long name in
// capitals ("--tmux-socket" shows <TMUX_SOCKET>), made when help is shown.
class ValueName {
 public:
  constexpr ValueName() = default;
  constexpr ValueName(Str given) : text_(given) {}
  static constexpr ValueName of_option(Str long_name) {
    ValueName v(long_name);
    v.upper_ = true;
    return v;
  }
  constexpr bool empty() const { return text_.empty(); }
  std::string text() const;

 private:
  Str text_;
  bool upper_ = false;  // the option's name, to be shown in capitals
};

// Writes the given values (empty when absent) into the record.
using Store = void (*)(void* record, const std::vector<std::string>& values);

struct Arg {
  Str long_name;         // without "--"; empty when short-only or positional
  char short_name = 0;   // 0 when none
  StrList aliases;       // hidden long aliases, without "--"
  ValueName value_name;  // placeholder in help; empty for switches
  Str help;
  Kind kind = Kind::Text;
  bool positional = false;
  bool required = false;
  bool list = false;                    // collects every value (positional lists, repeatable options)
  std::size_t max_values = kUnbounded;  // positional lists only
  bool hyphen_values = false;           // takes words that begin with "-" as values
  std::optional<Str> default_value;
  StrList possible;  // the only words accepted, when not empty
  bool global = false;
  Store store = nullptr;

  constexpr bool is_switch() const { return kind == Kind::Switch; }
  // "--long", else "-s", else the placeholder: how messages name it.
  std::string display() const;
};

struct Command;

// The commands of one level, in order: a family's rows, or the rows of every
// family one after the other (each a constant array of its own).
class Commands {
 public:
  static constexpr std::size_t kMaxParts = 8;

  class iterator {
   public:
    using value_type = Command;
    using difference_type = std::ptrdiff_t;
    constexpr iterator() = default;
    constexpr iterator(const Commands* list, std::size_t part) : list_(list), part_(part) { skip_empty(); }
    constexpr const Command& operator*() const;
    constexpr const Command* operator->() const { return &**this; }
    constexpr iterator& operator++() {
      ++i_;
      skip_empty();
      return *this;
    }
    constexpr iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    constexpr bool operator==(const iterator& o) const { return part_ == o.part_ && i_ == o.i_; }

   private:
    constexpr void skip_empty() {
      while (part_ < list_->count_ && i_ >= list_->parts_[part_].size) {
        ++part_;
        i_ = 0;
      }
    }
    const Commands* list_ = nullptr;
    std::size_t part_ = 0;
    std::size_t i_ = 0;
  };

  constexpr Commands() = default;
  constexpr Commands(const Command* first, std::size_t n) { append(first, n); }
  constexpr void append(const Command* first, std::size_t n) {
    if (count_ == kMaxParts) throw std::length_error("too many parts in a command list");
    parts_[count_++] = {first, n};
  }

  constexpr iterator begin() const { return iterator(this, 0); }
  constexpr iterator end() const { return iterator(this, count_); }
  constexpr std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t p = 0; p < count_; ++p) n += parts_[p].size;
    return n;
  }
  constexpr bool empty() const { return size() == 0; }
  constexpr const Command& operator[](std::size_t i) const;
  constexpr const Command& front() const { return (*this)[0]; }
  constexpr const Command& back() const { return (*this)[size() - 1]; }

 private:
  struct Part {
    const Command* first = nullptr;
    std::size_t size = 0;
  };
  std::array<Part, kMaxParts> parts_{};
  std::size_t count_ = 0;
};

// Builds the parsed record of a leaf command from the values of its arguments.
using Build = void (*)(const Command& self, const std::vector<std::vector<std::string>>& values, Cli& out);

struct Command {
  Str name;
  StrList aliases;  // hidden
  Str about;
  Str long_about;  // shown by --help in place of the about text
  Str after_help;
  bool hidden = false;
  std::span<const Arg> args;
  Commands subcommands;   // when not empty, one is required
  Build build = nullptr;  // leaves only

  constexpr bool has_subcommands() const { return !subcommands.empty(); }
  constexpr bool has_long_help() const { return !long_about.empty(); }
  const Command* find_subcommand(std::string_view word) const;
};

constexpr const Command& Commands::iterator::operator*() const { return list_->parts_[part_].first[i_]; }
constexpr const Command& Commands::operator[](std::size_t i) const {
  std::size_t p = 0;
  while (i >= parts_[p].size) i -= parts_[p++].size;
  return parts_[p].first[i];
}

// The whole grammar: the top-level command, its global options and every
// command below it. Built once, on first use.
const Command& root();

// Name shown for the parser's own "help" subcommand in generated lists.
inline constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// The hand-written overview of the top-level help page.
struct OverviewEntry {
  std::string_view name;
  std::string_view description;
};
struct OverviewSection {
  std::string_view heading;
  std::vector<OverviewEntry> entries;
};
const std::vector<OverviewSection>& overview_sections();
std::string overview_text();

// Value readers. Each gives the value or the reason it was refused.
std::expected<std::uint64_t, std::string> read_unsigned(std::string_view word, std::uint64_t max);
std::expected<std::int64_t, std::string> read_signed(std::string_view word);
std::expected<float, std::string> read_f32(std::string_view word);
std::expected<double, std::string> read_f64(std::string_view word);
std::expected<bool, std::string> read_bool(std::string_view word);
// A word such as "-1" or "-0.5": the parser reads it as an option, which is
// rarely what its writer meant.
bool is_negative_number(std::string_view word);
// Kinds that never hold a negative number.
bool is_unsigned(Kind kind);
// Checks one value word against the argument's kind and possible values.
std::expected<void, std::string> check_value(const Arg& arg, std::string_view word);

// Help pages and usage lines. `bin` is the program name followed by the
// command path, e.g. "tarn browser open".
std::string render_help(const Command& cmd, const std::string& bin, bool is_root, bool long_mode);
std::string render_usage(const Command& cmd, const std::string& bin, bool is_root);

}  // namespace tarn::cli::grammar

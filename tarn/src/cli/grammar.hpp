#pragma once
// The command grammar: plain data describing every command, argument and
// option once. The parser, the help pages, the conversion into the records of
// tarn/cli/cli.hpp and the browser rewrite's name list are all driven by it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/cli/cli.hpp"

namespace tarn::cli::grammar {

// How a value word is read; fixed by the record field's type.
enum class Kind { Switch, Text, Bool, U64, U32, I64, F32, F64 };

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

struct Arg {
  std::string long_name;             // without "--"; empty when short-only or positional
  char short_name = 0;               // 0 when none
  std::vector<std::string> aliases;  // hidden long aliases, without "--"
  std::string value_name;            // placeholder in help; empty for switches
  std::string help;
  Kind kind = Kind::Text;
  bool positional = false;
  bool required = false;
  bool list = false;                    // collects every value (positional lists, repeatable options)
  std::size_t max_values = kUnbounded;  // positional lists only
  bool hyphen_values = false;           // takes words that begin with "-" as values
  std::optional<std::string> default_value;
  std::vector<std::string> possible;  // the only words accepted, when not empty
  bool global = false;
  // Writes the given values (empty when absent) into the record.
  std::function<void(void* record, const std::vector<std::string>& values)> store;

  bool is_switch() const { return kind == Kind::Switch; }
  // "--long", else "-s", else the placeholder: how messages name it.
  std::string display() const;
};

struct Command;

// Builds the parsed record of a leaf command from the values of its arguments.
using Build = std::function<void(const Command& self, const std::vector<std::vector<std::string>>& values, Cli& out)>;

struct Command {
  std::string name;
  std::vector<std::string> aliases;  // hidden
  std::string about;
  std::string long_about;  // shown by --help in place of the about text
  std::string after_help;
  bool hidden = false;
  std::vector<Arg> args;
  std::vector<Command> subcommands;  // when not empty, one is required
  Build build;                       // leaves only

  bool has_subcommands() const { return !subcommands.empty(); }
  bool has_long_help() const { return !long_about.empty(); }
  const Command* find_subcommand(std::string_view word) const;
};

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

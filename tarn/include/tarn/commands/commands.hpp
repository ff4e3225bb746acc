#pragma once
// What each command of the command line sends to the daemon and how it shows
// the answer: the translation into one request, the printers, and the driver
// that runs a command (composite commands included).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarn/cli/cli.hpp"
#include "tarn_proto/error.hpp"

namespace tarn::commands {

using Json = nlohmann::json;
using tarn_proto::Error;
using tarn_proto::Result;

// Shows a result: appends to `out` what goes to standard output. `json` is
// the global --json flag.
using Printer = std::function<void(const Json& result, bool json, std::string& out)>;

struct Translation {
  Json params;
  std::string method;
  Printer printer;
  // Members added to `params` when the answer is printed as text: they ask
  // the daemon to leave out what the text does not show.
  Json text_only = nullptr;
};

// The one request of a command. Commands the driver or start-up carry out
// themselves are not translated.
Result<Translation> build(cli::Cmd cmd);
Result<Translation> build_browser(cli::BrowserCmd cmd);

// {"surface": .., "workspace": ..}, null for what is not given.
Json target(const cli::Target& t);
Json target(const cli::BrowserTarget& t);
// `base` with the members of `extra`; `base` alone when either is no object.
Json with(Json base, Json extra);
// The object without its null members; other values unchanged.
Json compact(Json value);
// The words joined by single spaces.
std::string join(const std::vector<std::string>& words);
// "\n" and "\r" become a line feed, "\t" a tab.
std::string unescape_send(std::string_view text);

// The element target and the second value of type, fill and select.
Result<std::pair<std::string, std::string>> selector_and_text(std::vector<std::string> words,
                                                              std::optional<std::string> selector,
                                                              std::optional<std::string> second,
                                                              std::string_view what);

// Takes options written among the free words of send and paste out of them.
struct Flag {
  std::string_view word;
  bool* value;
};
void take_flags(std::vector<std::string>& words, cli::Target& target, std::span<const Flag> flags);

// ---- directories the caller names

// `path` taken from the absolute `base` by name, as a shell's `cd` takes it:
// "." is dropped and ".." drops the name before it (never above "/");
// symbolic links are not followed, so ".." leaves a link the way the user
// came in. Repeated and trailing slashes count as one.
std::string join_lexically(std::string_view base, std::string_view path);
// The directory this process runs in, by the name its shell gave it: `pwd`
// (the value of $PWD) when that is an absolute name of this very directory
// without "." or ".." in it, else the system's name (symbolic links
// resolved). Fails when the directory cannot be read (it was removed).
Result<std::string> working_directory(const char* pwd);
// A --cwd as the daemon must get it: a relative one taken from the working
// directory ($PWD); an absolute or empty one, or none, as it is.
Result<std::optional<std::string>> caller_directory(std::optional<std::string> path);

// ---- printers

// `text` with its control characters written as escapes ("\n", "\t", "\r",
// "\0", "\u{1b}"), so that text others chose (a workspace name, a
// notification, a page) cannot drive the terminal it is printed on.
// `keep_lines` lets line feeds and tabs through, for text of many lines.
std::string visible(std::string_view text, bool keep_lines = false);

void print_json(const Json& value, std::string& out);
std::string pretty_json(const Json& value);
void print_json_or(const Json& value, bool json, std::string& out);
std::string refs_line(const Json& value, std::span<const std::string_view> keys);
void print_layout(const Json& workspace, const Json& node, std::size_t depth, std::string& out);

void ok_box(const Json& result, bool json, std::string& out);
void text_box(const Json& result, bool json, std::string& out);
// text_box for text that comes from a page.
void page_text_box(const Json& result, bool json, std::string& out);
Printer refs(std::vector<std::string_view> keys);
void print_pong(const Json& result, bool json, std::string& out);
// What the daemon could not save, from a result's "not_saved" member: its
// reason and the state file ("writing state: No space left on device
// (/x/state.json)"); nothing when the change is on disk.
std::optional<std::string> not_saved(const Json& result);
void print_workspace_ref(const Json& result, bool json, std::string& out);
void print_unread_jump(const Json& result, bool json, std::string& out);
void print_workspaces(const Json& result, bool json, std::string& out);
Printer print_tree(std::optional<std::string> workspace);
void print_panes(const Json& result, bool json, std::string& out);
void print_pane_surfaces(const Json& result, bool json, std::string& out);
void print_notifications(const Json& result, bool json, std::string& out);
void print_status_pills(const Json& result, bool json, std::string& out);
void print_log_entries(const Json& result, bool json, std::string& out);

// Browser printers.
void print_url_title(const Json& result, bool json, std::string& out);
void print_value_json(const Json& result, bool json, std::string& out);
void print_entries(const Json& result, bool json, std::string& out);
void print_value_text(const Json& result, bool json, std::string& out);
void print_tabs(const Json& result, bool json, std::string& out);
// "OK" for an action on the page, and the tab of a page it opened:
// "OK opened tab 1"; or, for a page that was a download, "OK opened no
// tab: {address} is a download, not a page".
void print_action(const Json& result, bool json, std::string& out);

// ---- the driver

// Where a run's requests go and what its output meets; the real ones are
// the control socket, standard input and standard output.
struct Io {
  std::function<Result<Json>(std::string_view method, Json params)> call;
  std::function<Result<std::string>()> read_stdin;
  std::function<void(std::string_view)> write_out;
  // Notes for the person at the terminal; none when not given.
  std::function<void(std::string_view)> write_err = nullptr;
};

// Runs one command that start-up hands on (everything but server, hooks,
// import-kelp and ws-probe).
Result<void> run(const std::string& socket, cli::Cmd cmd, bool json);
Result<void> run(cli::Cmd cmd, bool json, const Io& io);

}  // namespace tarn::commands

#pragma once
// A workspace to rebuild, as the import command sends it in the params of
// "workspace.import" and the daemon's import builder reads it back. Writer and
// reader may be two different builds of tarn (the params of a remote import
// travel through ssh to another host's executable), so what a reader requires,
// defaults and ignores here is protocol, not convenience:
//
//   - every field is written, absent optionals as null; as a generic value
//     (to_value) the members stand sorted by key;
//   - optional texts and the agent read absent when missing or null;
//     "selected" defaults to 0, "focused" to false, "args" to empty;
//   - unknown members, and those of the other layout variant, are ignored.
//
// Read with from_value (params) or from_json (text); failures carry the
// reader's texts ("missing field `title`", "invalid type: map, expected a
// string") for the builder to prefix.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "tarn_proto/codec.hpp"
#include "tarn_proto/tree.hpp"  // SplitDirection

namespace tarn_proto::kelp {

// A Claude Code session to resume in a terminal tab.
struct ImportAgent {
  std::string agent;              // "claude"
  std::string id;                 // the session id
  std::vector<std::string> args;  // launch arguments to repeat on resume

  // The shell command line that resumes the session, without line end:
  // "claude --resume ID ARGS...". Each word is written bare when it is one or
  // more of A-Z a-z 0-9 and "-_=./:@%+,", else in single quotes with each
  // embedded quote written '\''.
  std::string resume_command() const;

  static constexpr std::string_view kName = "ImportAgent";
  static constexpr auto kFields = std::tuple{
      field("agent", &ImportAgent::agent),
      field("id", &ImportAgent::id),
      field("args", &ImportAgent::args).or_default(),
  };
  friend bool operator==(const ImportAgent&, const ImportAgent&) = default;
};

// One tab of a pane.
struct ImportTab {
  std::string type;  // "terminal" or "browser"; any text is carried through
  std::optional<std::string> title;
  std::optional<std::string> cwd;      // a terminal's working directory
  std::optional<std::string> url;      // a browser tab's page
  std::optional<std::string> command;  // run instead of a plain shell
  std::optional<ImportAgent> agent;

  static constexpr std::string_view kName = "ImportTab";
  static constexpr auto kFields = std::tuple{
      field("type", &ImportTab::type),
      field("title", &ImportTab::title),
      field("cwd", &ImportTab::cwd),
      field("url", &ImportTab::url),
      field("command", &ImportTab::command),
      field("agent", &ImportTab::agent),
  };
  friend bool operator==(const ImportTab&, const ImportTab&) = default;
};

struct ImportLayout;

namespace import_layout {

struct Pane {
  std::vector<ImportTab> tabs;  // in display order
  // Index into tabs of the tab shown; any value is carried through, the
  // builder falls back to the first tab.
  std::uint64_t selected = 0;
  bool focused = false;  // the pane with the keyboard focus

  static constexpr std::string_view kTag = "pane";
  static constexpr std::string_view kName = "Pane";
  static constexpr auto kFields = std::tuple{
      field("tabs", &Pane::tabs),
      field("selected", &Pane::selected).or_default(),
      field("focused", &Pane::focused).or_default(),
  };
  friend bool operator==(const Pane&, const Pane&) = default;
};

struct Split {
  SplitDirection direction = SplitDirection::Horizontal;
  float ratio = 0.5f;  // divider position as a fraction
  Box<ImportLayout> first;
  Box<ImportLayout> second;

  static constexpr std::string_view kTag = "split";
  static constexpr std::string_view kName = "Split";
  static constexpr auto kFields = std::tuple{
      field("direction", &Split::direction),
      field("ratio", &Split::ratio),
      field("first", &Split::first),
      field("second", &Split::second),
  };
  friend bool operator==(const Split&, const Split&) = default;
};

}  // namespace import_layout

// The panes and splits of a workspace to rebuild; a split owns its children.
struct ImportLayout : std::variant<import_layout::Pane, import_layout::Split> {
  using variant::variant;
  using Pane = import_layout::Pane;
  using Split = import_layout::Split;

  // Every tab, depth first with the first child before the second; valid
  // while the layout is unchanged.
  std::vector<const ImportTab*> tabs() const;

  static constexpr std::string_view kName = "ImportLayout";
  static constexpr std::string_view kTagKey = "type";
};

// What "workspace.import" builds.
struct ImportWorkspace {
  std::string title;
  std::optional<std::string> folder;  // name of a top-level folder
  ImportLayout layout;

  static constexpr std::string_view kName = "ImportWorkspace";
  static constexpr auto kFields = std::tuple{
      field("title", &ImportWorkspace::title),
      field("folder", &ImportWorkspace::folder),
      field("layout", &ImportWorkspace::layout),
  };
  friend bool operator==(const ImportWorkspace&, const ImportWorkspace&) = default;
};

// One workspace of kelp's export as the import command handles it; never
// written as JSON.
struct KelpWorkspace {
  std::string id;  // kelp's workspace id
  std::string title;
  std::optional<std::string> folder;
  ImportLayout layout;
  std::optional<std::string> remote;  // ssh destination of a workspace on another host

  friend bool operator==(const KelpWorkspace&, const KelpWorkspace&) = default;
};

}  // namespace tarn_proto::kelp

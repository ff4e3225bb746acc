#pragma once
// The workspace tree as clients and the state file see it: folders,
// workspaces, their status, panes, surfaces and split layout. Plain values:
// copies are deep and share nothing. References ("folder:{}",
// "workspace:{}", "pane:{}", "surface:{}") are taken as they stand; keeping
// them consistent is the model's job.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "tarn_proto/codec.hpp"

namespace tarn_proto {

// ---------------------------------------------------------------- status

enum class AgentState : std::uint8_t { None, Running, Idle, NeedsInput };
constexpr std::array<EnumName, 4> enum_names(AgentState) {
  return {{{"none", "None"}, {"running", "Running"}, {"idle", "Idle"}, {"needs_input", "NeedsInput"}}};
}

struct StatusPill {
  std::string key;  // identity within its workspace
  std::string value;
  std::optional<std::string> icon;
  std::optional<std::string> color;

  static constexpr std::string_view kName = "StatusPill";
  static constexpr auto kFields = std::tuple{
      field("key", &StatusPill::key),
      field("value", &StatusPill::value),
      field("icon", &StatusPill::icon),
      field("color", &StatusPill::color),
  };
  friend bool operator==(const StatusPill&, const StatusPill&) = default;
};

struct PullRequest {
  std::uint32_t number = 0;
  std::string state;  // "open", "draft", "merged", "closed"
  std::string url;    // empty when unknown

  static constexpr std::string_view kName = "PullRequest";
  static constexpr auto kFields = std::tuple{
      field("number", &PullRequest::number),
      field("state", &PullRequest::state),
      field("url", &PullRequest::url),
  };
  friend bool operator==(const PullRequest&, const PullRequest&) = default;
};

struct Progress {
  float value = 0;  // fraction done, 0 to 1
  std::optional<std::string> label;

  static constexpr std::string_view kName = "Progress";
  static constexpr auto kFields = std::tuple{
      field("value", &Progress::value),
      field("label", &Progress::label),
  };
  friend bool operator==(const Progress&, const Progress&) = default;
};

// ---------------------------------------------------------------- layout

enum class SplitDirection : std::uint8_t {
  Horizontal,  // first left, second right
  Vertical,    // first on top, second below
};
constexpr std::array<EnumName, 2> enum_names(SplitDirection) {
  return {{{"horizontal", "Horizontal"}, {"vertical", "Vertical"}}};
}

struct Layout;

namespace layout {

struct Pane {
  std::string pane;  // "pane:{}"

  static constexpr std::string_view kTag = "pane";
  static constexpr std::string_view kName = "Pane";
  static constexpr auto kFields = std::tuple{field("pane", &Pane::pane)};
  friend bool operator==(const Pane&, const Pane&) = default;
};

struct Split {
  SplitDirection direction = SplitDirection::Horizontal;
  float ratio = 0.5f;  // where the divider stands, as a fraction
  Box<Layout> first;
  Box<Layout> second;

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

}  // namespace layout

// A workspace's split tree; each split owns its two children.
struct Layout : std::variant<layout::Pane, layout::Split> {
  using variant::variant;
  static constexpr std::string_view kName = "Layout";
  static constexpr std::string_view kTagKey = "type";
};

// Splits nested in one another that the model may build. Each split is one
// level of JSON nesting; 64 keeps every layout the daemon writes (inside the
// state file or a message) well within the reader's limit of 127.
inline constexpr std::size_t kMaxSplitDepth = 64;

// Splits on the longest path from the root to a leaf (0 for a single pane).
std::size_t split_depth(const Layout& layout);

// ---------------------------------------------------------------- panes

namespace surface_kind {

struct Terminal {
  std::optional<std::string> tmux_pane;  // "%3"; absent until the window exists
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  static constexpr std::string_view kTag = "terminal";
  static constexpr std::string_view kName = "Terminal";
  static constexpr auto kFields = std::tuple{
      field("tmux_pane", &Terminal::tmux_pane),
      field("cols", &Terminal::cols),
      field("rows", &Terminal::rows),
  };
  friend bool operator==(const Terminal&, const Terminal&) = default;
};

struct Browser {
  std::string url;
  bool loading = false;
  bool can_go_back = false;
  bool can_go_forward = false;
  bool in_app = false;  // shown by the desktop app's own browser view

  static constexpr std::string_view kTag = "browser";
  static constexpr std::string_view kName = "Browser";
  static constexpr auto kFields = std::tuple{
      field("url", &Browser::url),
      field("loading", &Browser::loading),
      field("can_go_back", &Browser::can_go_back),
      field("can_go_forward", &Browser::can_go_forward),
      field("in_app", &Browser::in_app).or_default(),
  };
  friend bool operator==(const Browser&, const Browser&) = default;
};

}  // namespace surface_kind

// What a surface shows; its tag and fields sit in the surface's own object.
struct SurfaceKind : std::variant<surface_kind::Terminal, surface_kind::Browser> {
  using variant::variant;
  static constexpr std::string_view kName = "SurfaceKind";
  static constexpr std::string_view kTagKey = "kind";
};

struct Surface {
  std::string id;  // "surface:{}"
  std::string title;
  SurfaceKind kind;

  static constexpr std::string_view kName = "Surface";
  static constexpr auto kFields = std::tuple{
      field("id", &Surface::id),
      field("title", &Surface::title),
      merged(&Surface::kind),
  };
  friend bool operator==(const Surface&, const Surface&) = default;
};

struct Pane {
  std::string id;                 // "pane:{}"
  std::vector<Surface> surfaces;  // in tab order
  std::optional<std::string> active_surface;

  static constexpr std::string_view kName = "Pane";
  static constexpr auto kFields = std::tuple{
      field("id", &Pane::id),
      field("surfaces", &Pane::surfaces),
      field("active_surface", &Pane::active_surface),
  };
  friend bool operator==(const Pane&, const Pane&) = default;
};

// ---------------------------------------------------------------- tree

struct Folder {
  std::string id;  // "folder:{}"
  std::string name;
  std::optional<std::string> parent;  // absent at the top level
  bool collapsed = false;

  static constexpr std::string_view kName = "Folder";
  static constexpr auto kFields = std::tuple{
      field("id", &Folder::id),
      field("name", &Folder::name),
      field("parent", &Folder::parent).or_default(),
      field("collapsed", &Folder::collapsed),
  };
  friend bool operator==(const Folder&, const Folder&) = default;
};

struct Workspace {
  std::string id;  // "workspace:{}"
  std::string title;
  std::optional<std::string> folder;
  std::string cwd;
  std::optional<std::string> git_branch;
  AgentState agent = AgentState::None;
  std::optional<std::string> summary;
  std::uint32_t unread_notifications = 0;
  std::vector<StatusPill> status_pills;
  std::optional<Progress> progress;
  Layout layout;
  std::vector<Pane> panes;
  std::optional<std::string> focused_pane;
  std::vector<std::uint16_t> ports;
  std::optional<PullRequest> pr;

  static constexpr std::string_view kName = "Workspace";
  static constexpr auto kFields = std::tuple{
      field("id", &Workspace::id),
      field("title", &Workspace::title),
      field("folder", &Workspace::folder),
      field("cwd", &Workspace::cwd),
      field("git_branch", &Workspace::git_branch),
      field("agent", &Workspace::agent),
      field("summary", &Workspace::summary),
      field("unread_notifications", &Workspace::unread_notifications),
      field("status_pills", &Workspace::status_pills),
      field("progress", &Workspace::progress),
      field("layout", &Workspace::layout),
      field("panes", &Workspace::panes),
      field("focused_pane", &Workspace::focused_pane),
      field("ports", &Workspace::ports).or_default(),
      field("pr", &Workspace::pr).or_default(),
  };
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

// The snapshot of the whole tree that clients receive.
struct Tree {
  std::string host;
  std::vector<Folder> folders;        // flat; nesting by Folder::parent
  std::vector<Workspace> workspaces;  // membership by Workspace::folder
  std::optional<std::string> selected_workspace;

  static constexpr std::string_view kName = "Tree";
  static constexpr auto kFields = std::tuple{
      field("host", &Tree::host),
      field("folders", &Tree::folders),
      field("workspaces", &Tree::workspaces),
      field("selected_workspace", &Tree::selected_workspace),
  };
  friend bool operator==(const Tree&, const Tree&) = default;
};

}  // namespace tarn_proto

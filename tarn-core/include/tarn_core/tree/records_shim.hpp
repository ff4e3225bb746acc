#pragma once
// Stand-in for the protocol records (tarn_proto) until they land: the same
// names, fields and field types as the real ones, as plain values with
// equality and nothing else (no JSON). The tree model includes records only
// through this header, so swapping in the real ones is one include.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarn_proto {

// An owning pointer that copies what it points to, so that recursive records
// (a layout's subtrees) keep plain value semantics.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Box(Box&& other) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&& other) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  std::unique_ptr<T> p_;
};

enum class SplitDirection : std::uint8_t { Horizontal, Vertical };

// The side of an existing pane on which a new pane goes.
enum class SplitSide : std::uint8_t { Left, Right, Up, Down };

enum class AgentState : std::uint8_t { None, Running, Idle, NeedsInput };

enum class LogLevel : std::uint8_t { Info, Success, Warning, Error };

struct Layout;

struct LayoutPane {
  std::string pane;
  friend bool operator==(const LayoutPane&, const LayoutPane&) = default;
};

struct LayoutSplit {
  SplitDirection direction = SplitDirection::Horizontal;
  float ratio = 0.5f;
  Box<Layout> first;
  Box<Layout> second;
  friend bool operator==(const LayoutSplit&, const LayoutSplit&) = default;
};

// A workspace's split tree; a default layout is one leaf naming the empty pane id.
struct Layout {
  std::variant<LayoutPane, LayoutSplit> node;
  friend bool operator==(const Layout&, const Layout&) = default;
};

struct TerminalSurface {
  std::optional<std::string> tmux_pane;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const TerminalSurface&, const TerminalSurface&) = default;
};

struct BrowserSurface {
  std::string url;
  bool loading = false;
  bool can_go_back = false;
  bool can_go_forward = false;
  bool in_app = false;
  friend bool operator==(const BrowserSurface&, const BrowserSurface&) = default;
};

using SurfaceKind = std::variant<TerminalSurface, BrowserSurface>;

struct Surface {
  std::string id;
  std::string title;
  SurfaceKind kind;
  friend bool operator==(const Surface&, const Surface&) = default;
};

struct Pane {
  std::string id;
  std::vector<Surface> surfaces;
  std::optional<std::string> active_surface;
  friend bool operator==(const Pane&, const Pane&) = default;
};

struct StatusPill {
  std::string key;
  std::string value;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  friend bool operator==(const StatusPill&, const StatusPill&) = default;
};

struct Progress {
  float value = 0.0f;
  std::optional<std::string> label;
  friend bool operator==(const Progress&, const Progress&) = default;
};

struct PullRequest {
  std::uint32_t number = 0;
  std::string state;
  std::string url;
  friend bool operator==(const PullRequest&, const PullRequest&) = default;
};

struct Folder {
  std::string id;
  std::string name;
  std::optional<std::string> parent;
  bool collapsed = false;
  friend bool operator==(const Folder&, const Folder&) = default;
};

struct Workspace {
  std::string id;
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
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

struct Notification {
  std::string id;
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> body;
  std::optional<std::string> workspace;
  std::optional<std::string> surface;
  std::uint64_t created_at = 0;
  bool read = false;
  friend bool operator==(const Notification&, const Notification&) = default;
};

struct LogEntry {
  LogLevel level = LogLevel::Info;
  std::optional<std::string> source;
  std::string message;
  std::uint64_t created_at = 0;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

struct Tree {
  std::string host;
  std::vector<Folder> folders;
  std::vector<Workspace> workspaces;
  std::optional<std::string> selected_workspace;
  friend bool operator==(const Tree&, const Tree&) = default;
};

}  // namespace tarn_proto

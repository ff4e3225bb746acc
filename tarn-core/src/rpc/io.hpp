#pragma once
// Terminal input and screen, uploaded files, notifications, sidebar status,
// progress, the activity log and agent state: the handlers and the helpers
// they share.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "rpc/internal.hpp"
#include "tarn_core/text/base64.hpp"

namespace tarn_core::rpc {

// ---- Uploaded files

// Decoded uploads above this size are refused.
inline constexpr std::size_t kMaxPasteBytes = std::size_t{64} << 20;

// Strict standard base64 (tarn_core::text::base64::decode); none when malformed.
inline std::optional<std::string> decode_base64(std::string_view text) {
  auto bytes = tarn_core::text::base64::decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}
// ASCII letters, digits, "-", "." and "_" stay; every other character (a
// whole UTF-8 sequence, or one stray byte) becomes one "-".
std::string sanitize_paste_name(std::string_view name);

// Where an upload went, and why it is not there when it failed.
struct StoredPaste {
  std::filesystem::path path;
  std::optional<std::string> error;
};
// Writes "{stamp}-{name}" into `dir` (made 0700), as a new file (0600) that
// replaces nothing and follows no link; a name taken already becomes
// "{stamp}-{n}-{name}" with the first free n. Blocks: run on the pool.
StoredPaste store_paste(std::filesystem::path dir, std::string stamp, std::string name, std::string data);

// ---- Notifications

// Which notifications a "notify.clear" or "notify.mark_read" means.
struct NotifySelector {
  struct Id {
    std::string id;
  };
  struct All {};
  struct AllRead {};
  struct Workspace {
    std::string workspace;
    std::optional<std::string> surface;
  };
  std::variant<Id, All, AllRead, Workspace> kind;

  // `flag` is "all_read" (AllRead when true) or "all" (All when true).
  // Run under the tree lock.
  static NotifySelector from_params(const tree::SessionState& st, const Params& p, std::string_view flag);
  bool matches(const tarn_proto::Notification& n) const;
};

// Every workspace's unread count, from the notifications' read flags.
void recount_unread(tree::SessionState& st);
// The newest unread notification of a workspace still in the tree (the
// later one of equal times), or none.
const tarn_proto::Notification* newest_unread(const tree::SessionState& st);

namespace detail {

// ---- term.*, file.put
async::Task<RpcResponse> term_send(Call&);
async::Task<RpcResponse> term_send_key(Call&);
async::Task<RpcResponse> term_read_screen(Call&);
async::Task<RpcResponse> term_clear_history(Call&);
async::Task<RpcResponse> file_put(Call&);

// ---- notify.*
async::Task<RpcResponse> notify_create(Call&);
async::Task<RpcResponse> notify_list(Call&);
async::Task<RpcResponse> notify_clear(Call&);
async::Task<RpcResponse> notify_mark_read(Call&);
async::Task<RpcResponse> notify_jump_to_unread(Call&);

// ---- status.*, progress.*, log.*, agent.*
async::Task<RpcResponse> status_set(Call&);
async::Task<RpcResponse> status_list(Call&);
async::Task<RpcResponse> status_clear(Call&);
async::Task<RpcResponse> progress_set(Call&);
async::Task<RpcResponse> progress_clear(Call&);
async::Task<RpcResponse> log_append(Call&);
async::Task<RpcResponse> log_list(Call&);
async::Task<RpcResponse> log_clear(Call&);
async::Task<RpcResponse> agent_state(Call&);
async::Task<RpcResponse> agent_session(Call&);

}  // namespace detail
}  // namespace tarn_core::rpc

#pragma once
// What the request methods share: the call record each method receives, the
// method handlers (one per name) and a few steps several of them take.

// gcc 12 pairs Asio's recycling coroutine-frame allocator (aligned_alloc,
// then free through the frame's operator delete) as a mismatch once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarn_core/rpc/services.hpp"
#include "tarn_core/rpc/rpc.hpp"
#include "tarn_core/rpc/params.hpp"

namespace tarn_core::rpc::detail {

using tarn_proto::RpcErrorCode;
using tarn_proto::RpcResponse;
using Json = nlohmann::json;

// One request on its way through a method: params already normalised.
struct Call {
  ServicesPtr svc;
  std::uint64_t id = 0;
  std::string method;
  Params params;
  // Made by the daemon from inside another request (sub_call), not by a client.
  bool nested = false;
  // The import this request is a step of (a nested request of
  // "workspace.import"): what it makes is noted as that import's, and a page
  // it makes that cannot load is kept and named in the result.
  std::optional<std::uint64_t> import;

  RpcResponse fail(RpcErrorCode code, std::string message) const { return err(id, code, std::move(message)); }
  RpcResponse fail(const tarn_proto::RpcError& e) const { return err(id, e.code, e.message); }
  RpcResponse done(Json result) const { return ok(id, std::move(result)); }
  // Both notices of a change clients see and that must be saved.
  void changed() const;
  // The record of the import this request is a step of, when it has one
  // and the import is still building. Under the tree lock.
  tree::ImportInProgress* import_of(tree::SessionState& st) const;
  // The call's target as `find` reads it from the tree, whose lock is let
  // go again: a later step that changes the tree takes it anew.
  async::Task<std::optional<std::string>> resolve(
      std::optional<std::string> (*find)(const tree::SessionState&, const Params&)) const;
};

using Handler = async::Task<RpcResponse> (*)(Call&);

// ---- system.*
async::Task<RpcResponse> system_ping(Call&);
async::Task<RpcResponse> system_tree(Call&);
async::Task<RpcResponse> system_identify(Call&);

// ---- workspace.*
async::Task<RpcResponse> workspace_new(Call&);
async::Task<RpcResponse> workspace_list(Call&);
async::Task<RpcResponse> workspace_move(Call&);
async::Task<RpcResponse> workspace_close(Call&);
async::Task<RpcResponse> workspace_select(Call&);
async::Task<RpcResponse> workspace_rename(Call&);
async::Task<RpcResponse> workspace_current(Call&);
async::Task<RpcResponse> workspace_import(Call&);

// ---- folder.*
async::Task<RpcResponse> folder_new(Call&);
async::Task<RpcResponse> folder_move(Call&);
async::Task<RpcResponse> folder_close(Call&);
async::Task<RpcResponse> folder_rename(Call&);

// ---- pane.*
async::Task<RpcResponse> pane_split(Call&);
async::Task<RpcResponse> pane_list(Call&);
async::Task<RpcResponse> pane_swap(Call&);
async::Task<RpcResponse> pane_focus(Call&);
async::Task<RpcResponse> pane_resize(Call&);
async::Task<RpcResponse> pane_surfaces(Call&);

// ---- surface.*
async::Task<RpcResponse> surface_new(Call&);
async::Task<RpcResponse> surface_close(Call&);
async::Task<RpcResponse> surface_split(Call&);
async::Task<RpcResponse> surface_move(Call&);
async::Task<RpcResponse> surface_rename(Call&);
async::Task<RpcResponse> surface_move_to_new_workspace(Call&);

// ---- browser.*
async::Task<RpcResponse> browser_open(Call&);
async::Task<RpcResponse> browser_report(Call&);

// ---- shared steps

// Splits `pane` of `workspace` and puts a new terminal or browser surface
// into the new half ("browser.open" uses it too).
async::Task<RpcResponse> split_impl(Call& c, std::string workspace, std::string pane, tree::SplitSide side,
                                    std::string kind);

// A client's new terminal must start where it asked to: a "cwd" that is not
// an absolute path of a directory it can enter is refused (invalid_params,
// cwd_refusal) before anything is made.
std::optional<RpcResponse> refuse_missing_cwd(const Call& c);

// The size of a terminal added beside the pane's first surface.
std::pair<std::uint16_t, std::uint16_t> size_like(const tarn_proto::Pane& pane);
// A new terminal surface's record, before it has a window.
tarn_proto::Surface terminal_surface(std::string id, std::string title, std::uint16_t cols, std::uint16_t rows);
// A browser request that arrives while the engine starts waits for it; the
// error when it is still starting after the wait. After this the answers
// below are the engine's settled ones.
async::Task<std::optional<tarn_proto::RpcError>> engine_started(Services& svc);
// Whether a browser surface can be made at all, and whether it lives in the app.
bool can_make_browser(const Services& svc);
// The refusal when it cannot: browser::unsupported for the method (none:
// the bare form), naming why the engine could not be had when one was wanted.
tarn_proto::RpcError no_browser(const Services& svc, std::string_view method = {});
bool new_browser_in_app(const Services& svc);
// The "url" a new browser surface is to open (nothing when none is given),
// or the refusal of text that cannot be an address: checked before the
// surface is made, so a refused one leaves nothing behind.
std::expected<std::optional<std::string>, tarn_proto::RpcError> new_page_url(const Params& p);
// Closes the engine's page of a surface, if an engine serves it.
async::Task<void> close_page(Services& svc, const std::string& surface);
// The answer for a browser surface whose page was made, `failed` telling
// why its address did not load: that failure is the answer (the surface
// stays), except for a step of an import, which keeps the tab and is told
// under "not_loaded" in the result.
RpcResponse page_made(const Call& c, std::optional<tarn_proto::RpcError> failed, Json result);

// Spawns the terminal of a surface just put into the tree. When tmux fails
// the surface is taken out again and the error response is returned.
async::Task<std::optional<RpcResponse>> spawn_or_withdraw(Call& c, TerminalSpec spec);
// Tells the surface's viewers that it is gone.
async::Task<void> send_term_exited(ServicesPtr svc, std::string surface);
// Keeps the terminal window's workspace tag in step with the tree.
async::Task<void> retag_workspace(ServicesPtr svc, std::string surface);

// One surface of a workspace that goes: its id, and whether it is a page.
struct Teardown {
  std::string surface;
  bool browser = false;
};
std::vector<Teardown> surfaces_of(const tarn_proto::Workspace& w);
// Ends what the surfaces hold outside the tree: terminals killed (and
// marked closed), pages closed, scrollback forgotten, viewers told. Taking
// them out of the tree is the caller's.
async::Task<void> tear_down(ServicesPtr svc, std::vector<Teardown> surfaces);

}  // namespace tarn_core::rpc::detail

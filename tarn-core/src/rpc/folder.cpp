// folder.* methods: each does its work in one section under the tree lock.

#include <algorithm>
#include <cstdint>

#include "rpc/internal.hpp"

namespace tarn_core::rpc::detail {

// Turns folder requests into edits of the session tree: parameters are read first, the edit runs
// while the session lock is held, and its outcome is carried out of that block. Only after a
// successful edit does c.changed() run, with the lock already released, to announce the new tree
// and mark it for saving. A refusal returns before that, so it marks no change.
async::Task<RpcResponse> folder_new(Call& c) {
  std::string name = s(c.params, "name").value_or("folder");
  auto parent = s(c.params, "parent");
  std::string id;
  {
    auto st = co_await c.svc->session.lock();
    // Checked in the same hold of the lock that adds the folder, so the parent cannot disappear in
    // between.
    if (parent && !st->folder(*parent)) co_return c.fail(RpcErrorCode::NotFound, "folder " + *parent + " not found");
    id = st->add_folder(std::move(name), std::move(parent)).id;
  }
  c.changed();
  co_return c.done({{"folder", id}});
}

async::Task<RpcResponse> folder_move(Call& c) {
  auto folder = s(c.params, "folder");
  if (!folder) co_return c.fail(RpcErrorCode::InvalidParams, "folder required");
  auto parent = s(c.params, "parent");
  std::optional<std::size_t> index;
  // Where size_t has 32 bits, a plain cast would wrap 4294967296 to 0; the cap turns it into
  // SIZE_MAX instead. A missing index stays empty.
  if (auto i = u(c.params, "index")) index = static_cast<std::size_t>(std::min<std::uint64_t>(*i, SIZE_MAX));
  tree::FolderMove outcome;
  {
    auto st = co_await c.svc->session.lock();
    outcome = st->move_folder(*folder, parent, index);
  }
  switch (outcome) {
    case tree::FolderMove::FolderNotFound:
      co_return c.fail(RpcErrorCode::NotFound, "folder " + *folder + " not found");
    case tree::FolderMove::ParentNotFound: co_return c.fail(RpcErrorCode::NotFound, "target parent folder not found");
    case tree::FolderMove::Cycle:
      co_return c.fail(RpcErrorCode::InvalidParams, "a folder cannot move into itself or one of its own folders");
    case tree::FolderMove::Moved: break;
  }
  c.changed();
  co_return c.done({{"folder", *folder}});
}

async::Task<RpcResponse> folder_close(Call& c) {
  auto folder = s(c.params, "folder");
  if (!folder) co_return c.fail(RpcErrorCode::InvalidParams, "folder required");
  bool closed;
  {
    auto st = co_await c.svc->session.lock();
    closed = st->close_folder(*folder);
  }
  if (!closed) co_return c.fail(RpcErrorCode::NotFound, "folder not found");
  c.changed();
  co_return c.done(Json::object());
}

async::Task<RpcResponse> folder_rename(Call& c) {
  auto folder = s(c.params, "folder");
  if (!folder) co_return c.fail(RpcErrorCode::InvalidParams, "folder required");
  auto name = s(c.params, "name");
  if (!name) co_return c.fail(RpcErrorCode::InvalidParams, "name required");
  bool found = false;
  {
    auto st = co_await c.svc->session.lock();
    // The id alone picks the folder, so another folder with the same name does not stop the
    // rename.
    for (auto& f : st->folders) {
      if (f.id != *folder) continue;
      f.name = *name;
      found = true;
      break;
    }
  }
  if (!found) co_return c.fail(RpcErrorCode::NotFound, "folder not found");
  c.changed();
  co_return c.done({{"folder", *folder}});
}

}  // namespace tarn_core::rpc::detail

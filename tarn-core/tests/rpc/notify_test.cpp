// Notifications end to end through dispatch(): posting from a terminal's
// workspace, listing, marking, clearing, jumping, the unread counts and the
// message every WebSocket client receives.

#include <gtest/gtest.h>

#include <regex>

#include "rpc/harness.hpp"

namespace {

using tarn_test::RpcHarness;
using tarn_test::script_untimed;
using tarn_test::sent;
using tarn_test::untimed;

// Gives one count per workspace in tree order, so {2, 1} means two unread on the first workspace
// and one on the second.
std::vector<std::uint32_t> unread(RpcHarness& h) {
  return h.with_tree([](tarn_core::tree::SessionState& st) {
    std::vector<std::uint32_t> out;
    for (const auto& ws : st.workspaces) out.push_back(ws.unread_notifications);
    return out;
  });
}

// One harness carries all the steps, and each expected id, count and selection depends on the
// requests before it, so a step cannot be moved or dropped alone. The expected texts hold T where
// the time stands, inside the ids as well as in created_at.
TEST(RpcNotify, PostMarkClearAndJump) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  h.script({
      {R"({"id":1,"method":"workspace.new","params":{"name":"a"}})",
       R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":2,"method":"workspace.new","params":{"name":"b"}})",
       R"({"id":2,"result":{"pane":"pane:2","surface":"surface:2","workspace":"workspace:2"}})"},
  });
  // The notices raised by creating the two workspaces are taken and dropped here, so that the
  // checks after the first notification see only its own effect.
  auto [client, sink] = h.inner->register_client();
  (void)h.took_tree_notice();
  (void)h.took_dirty_notice();

  // Only the caller's surface is given. It decides the workspace, surface:1 leading to
  // workspace:1, but is not recorded as the notification's surface, which stays null.
  script_untimed(h, {{R"({"id":3,"method":"notify.create","params":{"title":"hi","caller_surface":"surface:1","caller_pid":7}})",
              R"({"id":3,"result":{"id":"nT-0"}})"}});
  // The pushed message lists its fields in another order than the notify.list reply below, so the
  // two expected texts cannot be shared. Reading the sink also empties it: later checks count only
  // what arrived since the previous read.
  EXPECT_EQ(sent(sink), std::vector<std::string>{R"({"type":"notification","notification":{"id":"nT-0","title":"hi",)"
                                                 R"("subtitle":null,"body":null,"workspace":"workspace:1","surface":null,)"
                                                 R"("created_at":T,"read":false}})"});
  EXPECT_TRUE(h.took_tree_notice());
  EXPECT_TRUE(h.took_dirty_notice());
  // A title that is not a string, here 5, gives way to the default "tarn", while an empty string
  // is kept as it is. The short "2" is stored as workspace:2, and surface:99 is stored although no
  // such surface exists.
  script_untimed(h, {
                {R"({"id":4,"method":"notify.create","params":{"title":5,"body":"b","workspace":"2","surface":"surface:2"}})",
                 R"({"id":4,"result":{"id":"nT-1"}})"},
                {R"({"id":5,"method":"notify.create","params":{"title":"","subtitle":"s","caller_workspace":"workspace:1","surface":"surface:99"}})",
                 R"({"id":5,"result":{"id":"nT-2"}})"},
                {R"({"id":6,"method":"notify.list"})",
                 R"({"id":6,"result":{"notifications":[)"
                 R"({"body":null,"created_at":T,"id":"nT-0","read":false,"subtitle":null,"surface":null,"title":"hi","workspace":"workspace:1"},)"
                 R"({"body":"b","created_at":T,"id":"nT-1","read":false,"subtitle":null,"surface":"surface:2","title":"tarn","workspace":"workspace:2"},)"
                 R"({"body":null,"created_at":T,"id":"nT-2","read":false,"subtitle":"s","surface":"surface:99","title":"","workspace":"workspace:1"}]}})"},
            });
  // Two creates since the last read make two messages; the list request adds none.
  EXPECT_EQ(sent(sink).size(), 2u);
  // nT-0 and nT-2 belong to workspace:1, nT-1 to workspace:2.
  EXPECT_EQ(unread(h), (std::vector<std::uint32_t>{2, 1}));

  // From workspace 2's terminal, naming nothing: that workspace's only.
  script_untimed(h, {
                {R"({"id":7,"method":"notify.mark_read","params":{"caller_surface":"surface:2"}})",
                 R"({"id":7,"result":{"count":1}})"},
                {R"({"id":8,"method":"notify.clear","params":{"all":true,"caller_workspace":"workspace:1","surface":"surface:99"}})",
                 R"({"id":8,"result":{"count":1}})"},
                {R"({"id":9,"method":"notify.clear","params":{"all_read":true}})", R"({"id":9,"result":{"count":1}})"},
                {R"({"id":10,"method":"notify.mark_read","params":{"id":"zzz"}})", R"({"id":10,"result":{"count":0}})"},
            });
  // Marking from surface:2 read nT-1, which took workspace:2 to 0. The first clear removed only
  // nT-2, the one on surface:99, even though "all" was set; the second removed nT-1 as already
  // read. An unknown id counted 0 and was no error. That leaves nT-0 unread on workspace:1.
  EXPECT_EQ(unread(h), (std::vector<std::uint32_t>{1, 0}));
  (void)h.took_tree_notice();
  (void)h.took_dirty_notice();

  // Workspace:2 is selected first so that the jump has to move the selection back; otherwise
  // workspace.current would answer workspace:1 whether or not the jump worked.
  script_untimed(h, {
                {R"({"id":11,"method":"workspace.select","params":{"workspace":"2"}})",
                 R"({"id":11,"result":{"workspace":"workspace:2"}})"},
                {R"({"id":12,"method":"notify.jump_to_unread"})",
                 R"({"id":12,"result":{"id":"nT-0","surface":null,"workspace":"workspace:1"}})"},
                {R"({"id":13,"method":"workspace.current"})", R"({"id":13,"result":{"workspace":"workspace:1"}})"},
            });
  // The jump also marked nT-0 as read, which is why the next jump finds nothing to go to.
  EXPECT_EQ(unread(h), (std::vector<std::uint32_t>{0, 0}));
  (void)h.took_tree_notice();
  (void)h.took_dirty_notice();
  // Having nothing unread is a normal, empty result, whereas an id that matches no notification is
  // a not_found error.
  script_untimed(h, {
                {R"({"id":14,"method":"notify.jump_to_unread","params":{"caller_surface":"surface:1"}})",
                 R"({"id":14,"result":{}})"},
                {R"({"id":15,"method":"notify.jump_to_unread","params":{"id":"nope"}})",
                 R"({"id":15,"error":{"code":"not_found","message":"notification nope not found"}})"},
            });
  // Neither the empty jump nor the failed one may announce a change, so both notices, taken just
  // above, must still be down.
  EXPECT_FALSE(h.took_tree_notice());
  EXPECT_FALSE(h.took_dirty_notice());

  // By id, also a read one: its workspace is selected and its surface
  // brought to the front of its pane.
  script_untimed(h, {
                {R"({"id":16,"method":"surface.new","params":{"workspace":"2"}})",
                 R"({"id":16,"result":{"surface":"surface:3"}})"},
                {R"({"id":17,"method":"notify.create","params":{"workspace":"2","surface":"surface:2"}})",
                 R"({"id":17,"result":{"id":"nT-3"}})"},
                {R"({"id":18,"method":"notify.mark_read","params":{"all":true,"all_read":false}})",
                 R"({"id":18,"result":{"count":2}})"},
                {R"({"id":19,"method":"workspace.select","params":{"workspace":"1"}})",
                 R"({"id":19,"result":{"workspace":"workspace:1"}})"},
            });
  // The real id contains the time, which the scripted answer shows only as T, so it is read from
  // the tree. The number went on to 3 although nT-1 and nT-2 had been cleared. The mark_read
  // before this counted 2 because it counts matching notifications, including nT-0, which was read
  // already.
  std::string id3 = h.with_tree([](tarn_core::tree::SessionState& st) { return st.notifications.back().id; });
  // Workspace:1 was selected just before, and surface:3 was added to pane:2 after surface:2, so
  // the jump has both a workspace and a surface to change.
  EXPECT_EQ(h.call(R"({"id":20,"method":"notify.jump_to_unread","params":{"id":")" + id3 + "\"}}"),
            R"({"id":20,"result":{"id":")" + id3 + R"(","surface":"surface:2","workspace":"workspace:2"}})");
  // Identify answers surface:2 rather than the newer surface:3, which shows that the jump changed
  // the pane's active surface. The bare clear counts 2, one notification from each workspace, so
  // it is not limited to the selected one.
  h.script({
      {R"({"id":21,"method":"workspace.current"})", R"({"id":21,"result":{"workspace":"workspace:2"}})"},
      {R"({"id":22,"method":"system.identify","params":{"workspace":"2"}})",
       R"({"id":22,"result":{"pane":"pane:2","surface":"surface:2","workspace":"workspace:2"}})"},
      {R"({"id":23,"method":"notify.clear"})", R"({"id":23,"result":{"count":2}})"},
      {R"({"id":24,"method":"notify.list"})", R"({"id":24,"result":{"notifications":[]}})"},
  });
  // Nothing but the notification messages reached the client.
  EXPECT_EQ(sent(sink).size(), 1u);
}

// A notification may have no workspace at all, or outlive the one it was made for. Neither case
// may make a request fail.
TEST(RpcNotify, NoWorkspaceAndClosedWorkspaces) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  // The first create runs before any workspace exists: the caller's workspace:4 matches nothing,
  // so null is stored, and a null title becomes "tarn" just as a missing one does. The final clear
  // counts 2, which shows that closing the workspace removed neither notification.
  script_untimed(h, {
                {R"({"id":1,"method":"notify.create","params":{"title":null,"caller_workspace":"workspace:4"}})",
                 R"({"id":1,"result":{"id":"nT-0"}})"},
                {R"({"id":2,"method":"notify.list"})",
                 R"({"id":2,"result":{"notifications":[{"body":null,"created_at":T,"id":"nT-0","read":false,"subtitle":null,"surface":null,"title":"tarn","workspace":null}]}})"},
                {R"({"id":3,"method":"workspace.new"})",
                 R"({"id":3,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
                {R"({"id":4,"method":"notify.create"})", R"({"id":4,"result":{"id":"nT-1"}})"},
                {R"({"id":5,"method":"workspace.close","params":{"workspace":"1"}})",
                 R"({"id":5,"result":{"workspace":"workspace:1"}})"},
                // Unread, but of a workspace that has gone: never jumped to, kept.
                {R"({"id":6,"method":"notify.jump_to_unread"})", R"({"id":6,"result":{}})"},
                {R"({"id":7,"method":"notify.mark_read","params":{"caller_workspace":"workspace:1"}})",
                 R"({"id":7,"result":{"count":1}})"},
                {R"({"id":8,"method":"notify.clear","params":{"surface":"surface:1"}})", R"({"id":8,"result":{"count":2}})"},
            });
}

}  // namespace

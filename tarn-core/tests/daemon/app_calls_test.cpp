// In-app browser steps through the daemon's calls to the desktop app, with
// the test playing the app clients.

#include "rpc/harness.hpp"
#include "tarn_core/app_browser/via_app.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

using tarn_test::Options;
using tarn_test::RpcHarness;
namespace cm = tarn_proto::client_msg;
namespace sm = tarn_proto::server_msg;

class DaemonAppCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!h.inner) GTEST_SKIP() << "no tmux";
  }
  // A WebSocket client registered as the desktop app.
  std::pair<std::uint64_t, std::shared_ptr<tarn_core::daemon::ClientSink>> app_client() {
    auto [id, sink] = h.inner->register_client();
    h.client.rt.block_on(h.inner->handle_client_msg(id, sink, cm::Hello{tarn_proto::kProtocolVersion, "tarn-app-test"}));
    return {id, sink};
  }
  // The app_browser_call the client was sent; nothing after 10 s.
  std::optional<sm::AppBrowserCall> call_sent(tarn_core::daemon::ClientSink& sink) {
    for (int i = 0; i < 1000; ++i) {
      for (auto& o : sink.take_all())
        if (!o.is_binary())
          if (auto* c = std::get_if<sm::AppBrowserCall>(&std::get<0>(o.item).msg())) return *c;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  void answer(std::uint64_t client, std::uint64_t id, nlohmann::json value, std::optional<std::string> error = {}) {
    auto sink = tarn_core::daemon::ClientSink::create();
    h.client.rt.block_on(h.inner->handle_client_msg(client, sink, cm::AppBrowserResult{id, std::move(value), std::move(error)}));
  }
  // A step run in the background.
  std::future<tarn_core::app_browser::StepResult> step(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto inner = h.inner;
    return std::async(std::launch::async, [this, inner, limit] {
      return h.client.rt.block_on(tarn_core::app_browser::step_via_app(*inner, "surface:1", tarn_proto::app_op::Back{}, limit));
    });
  }
  RpcHarness h{Options{.app_browser = true}};
};

TEST_F(DaemonAppCalls, TheNewestAppAnswersAndNoOtherClientCan) {
  auto [older, older_sink] = app_client();
  auto [newer, newer_sink] = app_client();
  auto [viewer, viewer_sink] = h.inner->register_client();  // not an app

  auto first = step();
  auto call = call_sent(*newer_sink);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 1u);
  EXPECT_EQ(call->surface, "surface:1");
  // Forged answers from other clients are dropped; the app's own counts.
  answer(viewer, call->id, "forged");
  answer(older, call->id, "forged");
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  answer(newer, call->id, {{"ok", 1}}, std::nullopt);
  auto got = first.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (nlohmann::json{{"ok", 1}}));
  answer(newer, call->id, "again");  // a second answer: ignored

  // The newest gone, the one before it serves; an error beats a value.
  h.client.rt.block_on(h.inner->unregister_client(newer));
  auto second = step();
  call = call_sent(*older_sink);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 2u);
  answer(older, call->id, 5, "page crashed");
  auto failed = second.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (tarn_proto::RpcError{tarn_proto::RpcErrorCode::Internal, "page crashed"}));
}

TEST_F(DaemonAppCalls, StepFailuresOfTheApp) {
  EXPECT_EQ(step().get().error(),
            (tarn_proto::RpcError{tarn_proto::RpcErrorCode::Unsupported,
                                  "this browser runs in the tarn app, and no tarn app is connected"}));

  auto [app, sink] = app_client();
  for (std::size_t i = 0; i < tarn_core::daemon::ClientSink::kCap; ++i)
    ASSERT_TRUE(sink->push(tarn_core::daemon::Out::binary("x")));
  EXPECT_EQ(step().get().error(),
            (tarn_proto::RpcError{tarn_proto::RpcErrorCode::Unsupported, "the tarn app is not keeping up"}));
  sink->clear();

  // Ids are used up by the full queue too; a late answer finds nothing.
  auto late = step(std::chrono::milliseconds(100));
  auto call = call_sent(*sink);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 2u);
  EXPECT_EQ(late.get().error(), (tarn_proto::RpcError{tarn_proto::RpcErrorCode::Internal, "the tarn app did not answer"}));
  answer(app, call->id, 1);
  EXPECT_TRUE(h.inner->app_calls.lock()->pending.empty());
}

}  // namespace

// The WebKit backend with the stand-in helper: launch, calls, events,
// supervision with restart and replay, and what is left when it stops.

#include "helper_fixture.hpp"

#include "tarn_core/webkit/backend.hpp"
#include "tarn_proto/browser_js.hpp"
#include "tarn_proto/json.hpp"

#include <signal.h>

#include <fstream>

namespace {

using namespace tarn_core;
using namespace tarn_core::webkit;
using tarn_test::HelperTest;
namespace be = tarn_proto::browser_event;
namespace op = tarn_proto::app_op;

using WebKitHelper = HelperTest;

// Built by the backend's own functions, so it equals the sent line byte for byte. The tests use it
// to mark where a new helper process begins in the received lines, which run on across restarts.
const std::string kInit = command_line(init_command());

// The lines the helper received after its n-th "init" (counting from 1).
std::vector<std::string> after_init(const std::vector<std::string>& lines, std::size_t n) {
  // The && raises seen for matching lines alone. With init, a, init, b and n = 2 the result is b.
  // An n-th init that has not arrived gives the same empty list as one with nothing after it, so
  // callers wait for the lines before comparing.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == kInit && ++seen == n) return {lines.begin() + static_cast<long>(i) + 1, lines.end()};
  return {};
}

TEST_F(WebKitHelper, LaunchSendsInitFirstAndCreateAsItsExactLine) {
  ASSERT_TRUE(launch("serve")) << "launch failed";
  EXPECT_TRUE(wait_log("info WebKit helper ready"));
  auto created = run(backend->create_surface("surface:1", std::nullopt));
  ASSERT_TRUE(created) << created.error().full();
  auto with_url = run(backend->create_surface("surface:2", "http://127.0.0.1:1/a b"));
  ASSERT_TRUE(with_url) << with_url.error().full();

  const auto lines = received();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(R"({"cmd":"init","scripts":[")")) << lines[0];
  EXPECT_EQ(lines[0], kInit);
  // Ids count from 1 and init takes none. A missing URL is sent as about:blank, while the space in
  // the second URL goes out unchanged.
  EXPECT_EQ(lines[1], R"({"cmd":"create","id":1,"surface":"surface:1","url":"about:blank"})");
  EXPECT_EQ(lines[2], R"({"cmd":"create","id":2,"surface":"surface:2","url":"http://127.0.0.1:1/a b"})");
}

TEST_F(WebKitHelper, LaunchFailuresNameTheirCauseAndLeaveNoHelper) {
  struct Case {
    std::string mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit", "the WebKit helper exited at start (exit status 3)"},
      {"never-ready", "the WebKit helper did not start"},
  };
  for (const auto& c : cases) {
    Limits limits = quick();
    // The never-ready case runs into this limit, so it sets how long that case takes.
    limits.ready = 1500ms;
    auto r = launch(c.mode, {}, limits);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().full(), c.error);
    for (pid_t pid : tarn_test::stand_in_pids(dir.path))
      EXPECT_TRUE(tarn_test::eventually([&] { return !tarn_test::group_running(pid); }, 5s))
          << c.mode << ": helper " << pid << " left running";
  }
  // One that never got ready was sent nothing.
  EXPECT_TRUE(received().empty());

  // A program that does not exist fails at the start itself, so the error carries the path and the
  // system's text, not a message about the helper's behaviour.
  auto missing = run(WebKitBackend::launch(dir.path / "no-such-helper", quick()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "start " + (dir.path / "no-such-helper").string() + ": No such file or directory");
}

TEST_F(WebKitHelper, TextBeforeReadyIsLoggedAndASecondReadyIsIgnored) {
  ASSERT_TRUE(launch("garbage"));
  EXPECT_TRUE(wait_log("warning WebKit helper said: garbage before ready"));
  ASSERT_TRUE(run(backend->create_surface("surface:1", std::nullopt)));
  rt.block_on(backend->shutdown());
  // The first backend must be gone before launch() puts the second in the same member. The
  // directory and the log capture are kept, so the counts below cover both processes.
  backend.reset();

  ASSERT_TRUE(launch("ready-twice"));
  ASSERT_TRUE(run(backend->create_surface("surface:1", std::nullopt)));
  EXPECT_EQ(count_of(received(), kInit), 2u) << "one init for each of the two processes";
  // One ready line from each process. Acting on the repeated ready would log a third.
  EXPECT_EQ(log_count("WebKit helper ready"), 2u);
}

TEST_F(WebKitHelper, StepsAndBrowserMethodsGoThroughTheHelper) {
  ASSERT_TRUE(launch("serve"));
  ASSERT_TRUE(run(backend->create_surface("surface:1", std::nullopt)));

  auto evaluated = run(backend->handle_rpc("surface:1", "browser.eval", Json{{"script", "1+1"}}));
  ASSERT_TRUE(evaluated) << evaluated.error().message;
  EXPECT_EQ(*evaluated, (Json{{"value", "stand-in"}}));
  const auto lines = received();
  ASSERT_EQ(lines.size(), 3u);
  // The create took id 1, so the step has id 2. The script is sent wrapped by wrap_expr, and
  // to_text quotes and escapes it as a JSON string, so the expected line is built with the same
  // two calls.
  EXPECT_EQ(lines[2], R"({"cmd":"step","id":2,"op":{"op":"eval","script":)" +
                          tarn_proto::json::to_text(Json(tarn_proto::browser_js::wrap_expr("1+1"))) +
                          R"(},"surface":"surface:1"})");

  auto refused = run(backend->handle_rpc("surface:1", "browser.goto", Json{{"url", "fail:x"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, tarn_proto::RpcErrorCode::Internal);
  EXPECT_EQ(refused.error().message, "cannot open fail:x");

  auto shot = run(backend->step("surface:1", op::Screenshot{}));
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->contains("png_base64"));
}

TEST_F(WebKitHelper, ACallWithoutReplyTimesOutAndForgetsItsSlot) {
  Limits limits = quick();
  limits.reply = 500ms;
  ASSERT_TRUE(launch("serve", {}, limits));
  auto silent = run(backend->step("surface:1", op::Eval{"'stand-in:silent'"}));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "the WebKit helper did not answer");
  // The slot must go when the wait ends, or each unanswered call would leave an entry in pending.
  // The lock is a temporary that ends with this expression, so the next step can take it.
  EXPECT_TRUE(backend->shared()->state.lock()->pending.empty());
  auto next = run(backend->step("surface:1", op::Back{}));
  EXPECT_TRUE(next) << next.error().message;
}

TEST_F(WebKitHelper, EventsReachEverySubscriberAndFramesFollowAcks) {
  ASSERT_TRUE(launch("serve"));
  // Both subscriptions come before the create, so neither receiver can miss the page's first
  // event.
  auto first = run(backend->subscribe_events());
  auto second = run(backend->subscribe_events());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(run(backend->create_surface("surface:1", "http://a/")));
  ASSERT_TRUE(run(backend->start_screencast("surface:1", 320, 200, 1.0f)));
  // Starting the screencast brings frame 1, and acknowledging it brings frame 2; without this call
  // the third expected event would not arrive.
  ASSERT_TRUE(run(backend->ack_frame("surface:1", 1)));

  // The stand-in's 64 bytes: JPEG start markers, letters, the end marker.
  std::string jpeg = "\xFF\xD8\xFF\xE0";
  while (jpeg.size() < 62) jpeg += static_cast<char>('a' + jpeg.size() % 26);
  // The loop stops at 62 bytes, so these two make 64. It starts at size 4, which makes the first
  // letter 'e'.
  jpeg += "\xFF\xD9";
  const std::vector<tarn_proto::BrowserEvent> expected = {
      be::PageMeta{"surface:1", "http://a/", "Stand-in"},
      be::ScreencastFrame{"surface:1", jpeg, 1, 320, 200},
      be::ScreencastFrame{"surface:1", jpeg, 2, 320, 200},
  };
  for (auto* rx : {&*first, &*second}) {
    for (const auto& want : expected) {
      // The outer result is the timeout's and the inner one the receiver's, hence the two
      // dereferences. The limit turns a missing event into a failure instead of a hang.
      auto got = run(async::timeout(5s, rx->recv()));
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(**got, want);
    }
  }
}

TEST_F(WebKitHelper, AKilledHelperIsStartedAgainAndGivenBackWhatIsOpen) {
  Limits limits = quick();
  limits.restart = 1s;  // the gap in which calls fail at once
  ASSERT_TRUE(launch("serve", {}, limits));
  ASSERT_TRUE(run(backend->create_surface("surface:1", "http://a/")));
  ASSERT_TRUE(run(backend->create_surface("surface:2", std::nullopt)));
  ASSERT_TRUE(run(backend->create_surface("surface:3", std::nullopt)));
  ASSERT_TRUE(run(backend->start_screencast("surface:1", 800, 600, 2.0f)));
  ASSERT_TRUE(run(backend->start_screencast("surface:2", 100, 100, 1.0f)));
  // Replaces the size and scale of the line above, so the replay must hold a single screencast for
  // surface:2, with the values 200, 100 and 1.5.
  ASSERT_TRUE(run(backend->start_screencast("surface:2", 200, 100, 1.5f)));
  ASSERT_TRUE(run(backend->start_screencast("surface:3", 10, 10, 1.0f)));
  // Closing drops the page together with its running screencast, so the next helper must hear of
  // neither.
  ASSERT_TRUE(run(backend->close_surface("surface:3")));

  const auto pids = tarn_test::stand_in_pids(dir.path);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  EXPECT_TRUE(wait_log("warning WebKit helper exited (signal 9); starting it again"));

  // The gap: calls fail at once, yet what they record is replayed.
  auto during = run(backend->create_surface("surface:4", std::nullopt));
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().full(), "the WebKit helper is not running");
  // The call fails, yet the wish to stop is kept: no screencast for surface:1 appears in the
  // replay below.
  auto stopped = run(backend->stop_screencast("surface:1"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().full(), "the WebKit helper is not running");
  // Acks and input report success during the gap, unlike create and stop, and they are not
  // replayed.
  EXPECT_TRUE(run(backend->ack_frame("surface:2", 1)));
  EXPECT_TRUE(run(backend->input("surface:2", tarn_proto::input::InsertText{"x"})));

  ASSERT_TRUE(wait_received(kInit, 2));
  // The init line can be seen before the replay behind it is complete, so the test also waits for
  // the four lines it is about to compare.
  ASSERT_TRUE(tarn_test::eventually([&] { return after_init(received(), 2).size() >= 4; }, 5s));
  // Pages come first and screencasts after them. Replayed lines carry no id, unlike a create made
  // by a caller. surface:4 is there although its create failed.
  EXPECT_EQ(after_init(received(), 2), (std::vector<std::string>{
                                           R"({"cmd":"create","surface":"surface:1","url":"http://a/"})",
                                           R"({"cmd":"create","surface":"surface:2","url":"about:blank"})",
                                           R"({"cmd":"create","surface":"surface:4","url":"about:blank"})",
                                           R"({"cmd":"screencast","height":100,"scale":1.5,"surface":"surface:2","width":200})",
                                       }));
  // The list keeps the pid of the killed helper, so 2 means one restart, not two live processes.
  EXPECT_EQ(tarn_test::stand_in_pids(dir.path).size(), 2u);
  auto after = run(backend->step("surface:1", op::Reload{}));
  EXPECT_TRUE(after) << after.error().message;
}

TEST_F(WebKitHelper, AHelperThatDiesDuringAStepFailsItAndIsReplaced) {
  // The flag limits the dying to the first process, so the step can succeed on its successor.
  ASSERT_TRUE(launch("die-on-step", {"--first-only"}));
  auto step = run(backend->step("surface:1", op::Eval{"1"}));
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().code, tarn_proto::RpcErrorCode::Internal);
  // A step that was already waiting gets this message; a call made while no helper runs gets "is
  // not running" instead.
  EXPECT_EQ(step.error().message, "the WebKit helper exited");
  EXPECT_TRUE(wait_log("warning WebKit helper exited (exit status 5); starting it again"));
  ASSERT_TRUE(wait_received(kInit, 2));
  // Having received init does not mean the new helper already answers steps, so the step is tried
  // again until it succeeds.
  EXPECT_TRUE(tarn_test::eventually([&] { return run(backend->step("surface:1", op::Eval{"1"})).has_value(); }, 5s));
}

TEST_F(WebKitHelper, ALineThatIsNotUtf8IsSkippedAndReadingGoesOn) {
  ASSERT_TRUE(launch("bad-utf8"));
  // Each EF BF BD is U+FFFD in UTF-8: the two bytes that could not be decoded are logged as two
  // replacement characters.
  EXPECT_TRUE(wait_log("warning WebKit helper wrote a line that is not UTF-8: {\"event\":\"meta\",\"title\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"));
  auto created = run(backend->create_surface("surface:1", std::nullopt));
  EXPECT_TRUE(created) << created.error().full();
  // Still one pid, so the bad line did not cost the helper a restart.
  EXPECT_EQ(tarn_test::stand_in_pids(dir.path).size(), 1u);
}

TEST_F(WebKitHelper, AHelperWhoseOutputEndsIsKilledAndReplaced) {
  ASSERT_TRUE(launch("close-output", {"--first-only"}));
  // Whether the first helper still takes this depends on how far it got;
  // the page is replayed to its successor either way.
  (void)run(backend->create_surface("surface:1", std::nullopt));
  ASSERT_TRUE(tarn_test::eventually([&] { return tarn_test::stand_in_pids(dir.path).size() == 2; }, 10s));
  // Pids are listed in the order of starting, so index 0 is the helper whose output ended.
  const pid_t first = tarn_test::stand_in_pids(dir.path)[0];
  EXPECT_TRUE(tarn_test::eventually([&] { return !tarn_test::running(first); }, 5s));
  // Signal 9 shows that the backend killed the process; it had closed its output without exiting.
  EXPECT_TRUE(wait_log("warning WebKit helper exited (signal 9); starting it again"));
  // The line has no id, so it can match just the replay, not the create sent above, which would
  // carry one.
  ASSERT_TRUE(wait_received(R"({"cmd":"create","surface":"surface:1","url":"about:blank"})"));
}

TEST_F(WebKitHelper, APageTheHelperClosedIsNotGivenToTheNextHelper) {
  ASSERT_TRUE(launch("serve"));
  auto events = run(backend->subscribe_events());
  ASSERT_TRUE(events);
  ASSERT_TRUE(run(backend->create_surface("surface:1", std::nullopt)));
  ASSERT_TRUE(run(backend->create_surface("surface:2", std::nullopt)));
  ASSERT_TRUE(run(backend->start_screencast("surface:1", 8, 8, 1.0f)));
  ASSERT_TRUE(run(backend->step("surface:1", op::Eval{"window.close()"})));
  bool closed = false;
  // Page and frame events may come before the closing one and are passed over. The kill has to
  // wait for PageClosed, or the backend might still count surface:1 as open and replay it.
  while (!closed) {
    auto ev = run(async::timeout(5s, events->recv()));
    ASSERT_TRUE(ev && *ev);
    closed = **ev == tarn_proto::BrowserEvent(be::PageClosed{"surface:1"});
  }
  ASSERT_EQ(::kill(tarn_test::stand_in_pids(dir.path)[0], SIGKILL), 0);
  ASSERT_TRUE(wait_received(kInit, 2));
  ASSERT_TRUE(tarn_test::eventually([&] { return !after_init(received(), 2).empty(); }, 5s));
  // The screencast of surface:1 is missing too, so it was forgotten along with its page.
  EXPECT_EQ(after_init(received(), 2),
            (std::vector<std::string>{R"({"cmd":"create","surface":"surface:2","url":"about:blank"})"}));
}

TEST_F(WebKitHelper, ShutdownEndsTheHelperEvenOneThatOutlivesItsInput) {
  ASSERT_TRUE(launch("serve", {"--linger"}));
  const pid_t pid = tarn_test::stand_in_pids(dir.path).at(0);
  rt.block_on(backend->shutdown());
  // Checked without waiting: the helper must already be gone when shutdown() returns, although it
  // does not quit when its input closes.
  EXPECT_FALSE(tarn_test::group_running(pid));
  // With supervision ended, the helper's exit does not lead to a restart, and the create below
  // fails at once.
  EXPECT_FALSE(backend->shared()->state.lock()->supervising);
  auto after = run(backend->create_surface("surface:1", std::nullopt));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().full(), "the WebKit helper is not running");
  // TearDown calls shutdown() on this backend once more, so repeated calls must not block.
  rt.block_on(backend->shutdown());  // a second time returns at once
}

}  // namespace

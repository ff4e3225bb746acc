// The WebKit helper protocol without a process: the exact command texts, and
// what the replies and events the helper writes become.

#include "tarn_core/async/runtime.hpp"
#include "tarn_core/webkit/backend.hpp"
#include "tarn_proto/browser_js.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace tarn_core;
using namespace tarn_core::webkit;
namespace be = tarn_proto::browser_event;
namespace op = tarn_proto::app_op;

// Each row pairs a built command with the exact text command_line must give. Members come out
// sorted by name at both levels: the input event has "text" before "type", and the commands have
// "cmd" first only because c sorts before the other names.
TEST(WebKitMessages, CommandsAreCompactWithTheirMembersInNameOrder) {
  tarn_proto::input::InsertText text{"hé"};
  struct Case {
    const char* name;
    Json command;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"create", create_command("surface:1", "about:blank"),
       R"({"cmd":"create","surface":"surface:1","url":"about:blank"})"},
      {"close", close_command("surface:2"), R"({"cmd":"close","surface":"surface:2"})"},
      {"screencast", screencast_command("surface:1", {800, 600, 2.0f}),
       R"({"cmd":"screencast","height":600,"scale":2.0,"surface":"surface:1","width":800})"},
      {"scale widened", screencast_command("surface:1", {1, 1, 1.1f}),
       R"({"cmd":"screencast","height":1,"scale":1.100000023841858,"surface":"surface:1","width":1})"},
      {"scale not finite", screencast_command("surface:1", {1, 1, std::numeric_limits<float>::quiet_NaN()}),
       R"({"cmd":"screencast","height":1,"scale":null,"surface":"surface:1","width":1})"},
      {"stop", screencast_command("surface:1", {0, 0, 1.0f}),
       R"({"cmd":"screencast","height":0,"scale":1.0,"surface":"surface:1","width":0})"},
      {"eval", step_command("surface:1", op::Eval{"1+\"2\""}),
       R"({"cmd":"step","op":{"op":"eval","script":"1+\"2\""},"surface":"surface:1"})"},
      {"navigate", step_command("surface:1", op::Navigate{"http://x/"}),
       R"({"cmd":"step","op":{"op":"navigate","url":"http://x/"},"surface":"surface:1"})"},
      {"back", step_command("surface:1", op::Back{}), R"({"cmd":"step","op":{"op":"back"},"surface":"surface:1"})"},
      {"screenshot", step_command("surface:1", op::Screenshot{}),
       R"({"cmd":"step","op":{"op":"screenshot"},"surface":"surface:1"})"},
      {"input", input_command("surface:1", text),
       R"({"cmd":"input","event":{"text":"hé","type":"insert_text"},"surface":"surface:1"})"},
      {"ack", ack_command("surface:1", 4294967295u), R"({"cmd":"ack","seq":4294967295,"surface":"surface:1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_line(c.command), c.line) << c.name;

  // The expected line is built with json_string, so this also holds the command writer to the same
  // escaping of quotes, backslashes and control characters as the script builders use.
  const std::string init = command_line(init_command());
  EXPECT_EQ(init, R"({"cmd":"init","scripts":[)" + tarn_proto::browser_js::json_string(
                                                      tarn_proto::browser_js::page_log_script()) + "]}");
}

// A reply slot registered under `id`, as `call` leaves it.
async::OneshotReceiver<Reply> pending(Shared& shared, std::uint64_t id) {
  // The sending half goes into the map and the receiving half to the caller. The return needs its
  // std::move because a structured binding is not moved from implicitly.
  auto [slot, answer] = async::oneshot<Reply>();
  // What lock() returns is a temporary that ends with this statement, so nothing here still holds
  // it when the test calls handle_message.
  shared.state.lock()->pending.insert_or_assign(id, std::move(slot));
  return std::move(answer);
}

// Waits up to 200 ms on a runtime of its own, so a reply that never comes fails the comparison
// instead of hanging the test.
std::optional<Reply> answer_of(async::OneshotReceiver<Reply>& answer) {
  async::Runtime rt(1);
  auto got = rt.block_on(async::timeout(std::chrono::milliseconds(200), answer.recv()));
  // Two layers can be empty: the outer one when the time runs out, the inner one when the channel
  // gives no reply. An error reply passes both, since Reply holds either a value or an error text.
  if (!got || !*got) return std::nullopt;
  return **got;
}

TEST(WebKitMessages, RepliesCompleteTheirCall) {
  struct Case {
    const char* message;
    std::optional<Reply> answer;  // nothing: not a reply, the call still waits
  };
  // The call waits under id 5. A string "error" wins over any "value"; an error of another type is
  // ignored, so {"code":1} without a value answers null, and a null error lets "v" through. The
  // ids -5, 5.5 and "5" match no call, 6 is well formed but nobody waits for it, and [5] is not an
  // object.
  const std::vector<Case> cases = {
      {R"({"id":5,"value":{"a":[1,2]}})", Reply(Json{{"a", {1, 2}}})},
      {R"({"id":5})", Reply(Json(nullptr))},
      {R"({"id":5,"error":"boom"})", Reply(std::unexpected(std::string("boom")))},
      {R"({"id":5,"error":"boom","value":1})", Reply(std::unexpected(std::string("boom")))},
      {R"({"id":5,"error":{"code":1}})", Reply(Json(nullptr))},
      {R"({"id":5,"error":null,"value":"v"})", Reply(Json("v"))},
      {R"({"id":-5,"value":1})", std::nullopt},
      {R"({"id":5.5,"value":1})", std::nullopt},
      {R"({"id":"5","value":1})", std::nullopt},
      {R"({"id":6,"value":1})", std::nullopt},
      {R"([5])", std::nullopt},
  };
  for (const auto& c : cases) {
    Shared shared;
    auto answer = pending(shared, 5);
    auto message = parse_line(c.message);
    // Every row is valid JSON, so a row that goes unanswered was turned down by handle_message and
    // not by parse_line. ASSERT ends the test here because the next line dereferences the message.
    ASSERT_TRUE(message) << c.message;
    handle_message(shared, *message);
    // An answered call must leave the map, and an unrelated message must leave the slot in place
    // for the real reply.
    EXPECT_EQ(shared.state.lock()->pending.count(5), c.answer ? 0u : 1u) << c.message;
    // Rows without an answer skip the receive, which would only sit out the 200 ms.
    if (c.answer) {
      EXPECT_EQ(answer_of(answer), c.answer) << c.message;
    }
  }
}

// The receiver dies at the end of the inner block while its slot stays registered. The late reply
// must still remove the slot, or abandoned calls would pile up in the map.
TEST(WebKitMessages, AReplyToACallThatStoppedWaitingIsDropped) {
  Shared shared;
  { auto gone = pending(shared, 1); }
  handle_message(shared, *parse_line(R"({"id":1,"value":2})"));
  EXPECT_TRUE(shared.state.lock()->pending.empty());
}

// The events one message hands to a subscriber.
std::vector<tarn_proto::BrowserEvent> events_of(Shared& shared, const std::string& line) {
  // Events are read with try_recv, which does not wait, so this relies on handle_message having
  // queued them before it returns. A line that parse_line refuses gives an empty list too.
  auto [to, from] = async::unbounded_channel<tarn_proto::BrowserEvent>();
  shared.state.lock()->subscribers.push_back(std::move(to));
  if (auto message = parse_line(line)) handle_message(shared, *message);
  // Removes the sender added above, so that a later call on the same Shared starts with no
  // subscribers.
  shared.state.lock()->subscribers.clear();
  std::vector<tarn_proto::BrowserEvent> out;
  while (auto ev = from.try_recv()) out.push_back(std::move(*ev));
  return out;
}

TEST(WebKitMessages, EventsBecomeBrowserEvents) {
  using Events = std::vector<tarn_proto::BrowserEvent>;
  struct Case {
    const char* message;
    Events events;
  };
  // "/9j/2Q==" decodes to the bytes FF D8 FF D9. Missing padding, a blank, or stray bits in the
  // last character ("2R==" for "2Q==") drop the whole frame, while an absent jpeg gives empty
  // data. Integers too large for their field keep the low bits: 4294967297 becomes 1 and 70000
  // becomes 70000 - 65536 = 4464. A negative width, a fraction, a string or a boolean becomes 0.
  // Text and flags of the wrong type fall back to empty and false.
  const std::vector<Case> cases = {
      {R"({"event":"frame","surface":"surface:1","jpeg":"/9j/2Q==","seq":7,"width":800,"height":600})",
       {be::ScreencastFrame{"surface:1", "\xFF\xD8\xFF\xD9", 7, 800, 600}}},
      {R"({"event":"frame","surface":"s","jpeg":"","seq":4294967297,"width":-3,"height":70000})",
       {be::ScreencastFrame{"s", "", 1, 0, 4464}}},
      {R"({"event":"frame","seq":1.5,"width":"8","height":true})", {be::ScreencastFrame{"", "", 0, 0, 0}}},
      {R"({"event":"frame","surface":"s","jpeg":"/9j/2Q"})", {}},
      {R"({"event":"frame","surface":"s","jpeg":"/9j/2R=="})", {}},
      {R"({"event":"frame","surface":"s","jpeg":"/9j/ 2Q=="})", {}},
      {R"({"event":"meta","surface":"surface:1","url":"http://x/","title":"X","loading":true,)"
       R"("can_go_back":true,"can_go_forward":false})",
       {be::PageMeta{"surface:1", "http://x/", "X", true, true, false}}},
      {R"({"event":"meta","surface":"surface:1","url":7,"loading":"yes"})", {be::PageMeta{"surface:1"}}},
      {R"({"event":"closed","surface":"surface:3"})", {be::PageClosed{"surface:3"}}},
      {R"({"event":"closed"})", {be::PageClosed{""}}},
      {R"({"event":"ready"})", {}},
      {R"({"event":"other","surface":"s"})", {}},
      {R"({"surface":"s"})", {}},
      {R"("frame")", {}},
  };
  for (const auto& c : cases) {
    Shared shared;
    EXPECT_EQ(events_of(shared, c.message), c.events) << c.message;
  }
}

TEST(WebKitMessages, PageMetaUpdatesTheUrlOfAKnownPageOnly) {
  Shared shared;
  shared.state.lock()->surfaces = {{"surface:1", "about:blank"}};
  events_of(shared, R"({"event":"meta","surface":"surface:1","url":"http://a/"})");
  events_of(shared, R"({"event":"meta","surface":"surface:1","url":""})");
  events_of(shared, R"({"event":"meta","surface":"surface:9","url":"http://b/"})");
  EXPECT_EQ(shared.state.lock()->surfaces, (std::map<std::string, std::string>{{"surface:1", "http://a/"}}));
}

// A closed event must erase the page from both surfaces and screencasts, leave the other page's
// entries alone, and still reach the subscriber.
TEST(WebKitMessages, APageTheHelperClosedIsNotReplayed) {
  Shared shared;
  shared.state.lock()->surfaces = {{"surface:1", "about:blank"}, {"surface:2", "about:blank"}};
  shared.state.lock()->screencasts = {{"surface:1", {800, 600, 1.0f}}, {"surface:2", {8, 6, 1.0f}}};
  EXPECT_EQ(events_of(shared, R"({"event":"closed","surface":"surface:1"})").size(), 1u);
  EXPECT_EQ(shared.state.lock()->surfaces, (std::map<std::string, std::string>{{"surface:2", "about:blank"}}));
  EXPECT_EQ(shared.state.lock()->screencasts, (std::map<std::string, Screencast>{{"surface:2", {8, 6, 1.0f}}}));
}

TEST(WebKitMessages, EverySubscriberGetsEachEventAndGoneOnesAreDropped) {
  Shared shared;
  auto [to1, from1] = async::unbounded_channel<tarn_proto::BrowserEvent>();
  auto [to2, from2] = async::unbounded_channel<tarn_proto::BrowserEvent>();
  auto [to3, from3] = async::unbounded_channel<tarn_proto::BrowserEvent>();
  shared.state.lock()->subscribers = {to1, to2, to3};
  // Closing the receiver leaves its sender in the list. The size is checked after two events, so
  // the test does not pin which of them removes it.
  from2.close();
  handle_message(shared, Json{{"event", "closed"}, {"surface", "a"}});
  handle_message(shared, Json{{"event", "closed"}, {"surface", "b"}});
  ASSERT_EQ(shared.state.lock()->subscribers.size(), 2u);
  // The remaining subscribers each see a before b, and the final empty read shows that nothing was
  // delivered twice.
  for (auto* from : {&from1, &from3}) {
    EXPECT_EQ(from->try_recv(), tarn_proto::BrowserEvent(be::PageClosed{"a"}));
    EXPECT_EQ(from->try_recv(), tarn_proto::BrowserEvent(be::PageClosed{"b"}));
    EXPECT_EQ(from->try_recv(), std::nullopt);
  }
}

// The refused lines are plain text, a string holding the byte FF, an object cut off before its
// brace, and the empty line.
TEST(WebKitMessages, LinesThatAreNotJsonOrNotUtf8AreRefused) {
  for (std::string_view line : {std::string_view("garbage"), std::string_view("{\"event\":\"meta\",\"title\":\"\xff\"}"),
                                std::string_view("{\"id\":1"), std::string_view("")})
    EXPECT_EQ(parse_line(line), std::nullopt) << line;
  // The brackets balance, so this is valid JSON refused for its depth of 200 alone.
  EXPECT_EQ(parse_line(std::string(200, '[') + std::string(200, ']')), std::nullopt);
  EXPECT_EQ(parse_line(R"({"id":1,"value":[true]})"), (Json{{"id", 1}, {"value", {true}}}));
}

}  // namespace

// Reading and writing DevTools messages, and the errors of a call.

#include "tarn_browser/cdp/message.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace tarn_browser::cdp;
using tarn_proto::RpcError;
using tarn_proto::RpcErrorCode;

// The three helpers below build the expected value of a table row. A reply with a value holds the
// json itself, so a null result and a failed call stay distinct.
Incoming reply(std::uint64_t id, json result) { return Reply{id, std::move(result)}; }
// The std::unexpected wrapper puts the error in the failure side of the answer. Without it the row
// would not describe a failed call.
Incoming failed(std::uint64_t id, CdpError e) { return Reply{id, std::unexpected(std::move(e))}; }
// The session is left empty unless a row names one. It is part of the comparison, so an event read
// with the wrong session fails its row.
Incoming event(std::string method, json params, std::optional<std::string> session = std::nullopt) {
  return CdpEvent{std::move(session), std::move(method), std::move(params)};
}

// An id that is an unsigned integer decides first: the text with id 9 and a method is a reply,
// while "4", -1 and 1.0 do not count as ids and leave the method to decide. A reply without a
// result reads as null. An error key wins over a result, even when its value is null. A code that
// is missing, fractional or above the signed 64-bit range becomes -1, and a missing or non-string
// message becomes "cdp error". A session that is not a string is read as none.
TEST(ReadMessage, RepliesEventsAndWhatIsIgnored) {
  const std::vector<std::pair<std::string, Incoming>> cases = {
      {R"({"id":1,"result":{"a":1}})", reply(1, {{"a", 1}})},
      {R"({"id":7})", reply(7, nullptr)},
      {R"({"id":0,"result":null})", reply(0, nullptr)},
      {R"({"id":3,"error":{"code":-32601,"message":"'X.y' wasn't found"}})",
       failed(3, CdpError::protocol(-32601, "'X.y' wasn't found"))},
      {R"({"id":3,"error":{"message":"no code"}})", failed(3, CdpError::protocol(-1, "no code"))},
      {R"({"id":3,"error":null})", failed(3, CdpError::protocol(-1, "cdp error"))},
      {R"({"id":3,"error":{"code":1.5,"message":7}})", failed(3, CdpError::protocol(-1, "cdp error"))},
      {R"({"id":3,"error":{"code":9223372036854775808}})", failed(3, CdpError::protocol(-1, "cdp error"))},
      {R"({"id":3,"error":{"code":-9223372036854775808,"message":"m"}})",
       failed(3, CdpError::protocol(INT64_MIN, "m"))},
      {R"({"id":3,"result":1,"error":{"code":5,"message":"both"}})", failed(3, CdpError::protocol(5, "both"))},
      {R"({"id":"4","method":"Page.loadEventFired"})", event("Page.loadEventFired", nullptr)},
      {R"({"id":-1,"method":"A.b","params":{"x":1}})", event("A.b", {{"x", 1}})},
      {R"({"id":1.0,"method":"A.b"})", event("A.b", nullptr)},
      {R"({"id":9,"method":"A.b"})", reply(9, nullptr)},
      {R"({"method":"Target.targetCreated","params":{"t":1},"sessionId":"S1"})",
       event("Target.targetCreated", {{"t", 1}}, "S1")},
      {R"({"method":"A.b","sessionId":5})", event("A.b", nullptr)},
      {R"({"method":5})", Ignored{}},
      {R"({"result":1})", Ignored{}},
      {R"([1,2])", Ignored{}},
      {R"("text")", Ignored{}},
      {"not json", Ignored{}},
      {"", Ignored{}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_message(text), want) << text;
}

TEST(ReadMessage, LoneSurrogatesReadAsReplacementCharacter) {
  // These are the three UTF-8 bytes of U+FFFD.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, Incoming>> cases = {
      {R"({"id":1,"result":{"value":"a\ud800b"}})", reply(1, {{"value", "a" + fffd + "b"}})},
      {R"({"id":1,"result":{"value":"\udc00"}})", reply(1, {{"value", fffd}})},
      {R"({"id":1,"result":{"value":"\ud83d\ude00\ud800"}})", reply(1, {{"value", "\xF0\x9F\x98\x80" + fffd}})},
      {R"({"method":"Runtime.consoleAPICalled","params":{"t":"\uDBFF\\ud800"}})",
       event("Runtime.consoleAPICalled", {{"t", fffd + "\\ud800"}})},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_message(text), want) << text;
}

// The caller of a command waits for its id, so a reply that cannot be parsed still has to end that
// call. The id is recovered from the raw text, whether it stands before the broken value (12),
// behind it (13) or in a text that stops short (14). A text without a usable top-level id has no
// call to fail and is ignored, which covers the broken event, the nested 15 and the negative id.
TEST(ReadMessage, AnUnreadableReplyStillFailsItsCall) {
  const std::vector<std::pair<std::string, Incoming>> cases = {
      {R"({"id":12,"result":{"v":"broken \x escape"}})", failed(12, CdpError::transport("unreadable reply"))},
      {R"({"result":{"v":"\q"},"id":13})", failed(13, CdpError::transport("unreadable reply"))},
      {R"({"id":14,"result":{"v":"unterminated)", failed(14, CdpError::transport("unreadable reply"))},
      {R"({"method":"x","params":{"v":"\q"}})", Ignored{}},
      {R"({"nested":{"id":15},"v":"\q"})", Ignored{}},
      {R"({"id":-1,"v":"\q"})", Ignored{}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_message(text), want) << text;
  // A value nested deeper than the reader goes (a page can return one) fails
  // its call instead of recursing without bound.
  const std::string deep = R"({"id":21,"result":{"value":)" + std::string(5000, '[') + std::string(5000, ']') + "}}";
  // The 5000 opening and 5000 closing brackets match, so the text is well-formed JSON and depth
  // alone makes it unreadable. The id stands ahead of the nesting and is still found.
  EXPECT_EQ(read_message(deep), failed(21, CdpError::transport("unreadable reply")));
}

// The scan has to work on text that is not valid JSON as a whole. In the second row it must step
// over the nested id 2, the brackets inside a string and the escaped quote, then take 6 without
// minding the bad escape after it. The largest unsigned 64-bit value is still an id. A text that
// ends right after the digit 5 gives none, since a cut text could have had more digits there.
TEST(FindReplyId, FindsTheTopLevelIdOnly) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {R"({"id":5})", 5},
      {R"(  { "a" : [1, {"id": 2}, "]}"], "b": {"c": "\"}"}, "id" : 6 , "z": "\q"})", 6},
      {R"({"a":"x","id":18446744073709551615})", 18446744073709551615ull},
      {R"({"a":{"id":2}})", std::nullopt},
      {R"({"id":"5"})", std::nullopt},
      {R"({"id":5.5})", std::nullopt},
      {R"({"id":5)", std::nullopt},
      {R"([{"id":5}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(find_reply_id(text), want) << text;
}

// Only screen images may take as much as any message; every other event
// (a page's console message, its exception) is bounded lower.
TEST(EventLimit, ScreenImagesAloneAreNotBoundedLower) {
  // Here head is the start of a message, which may break off anywhere, so the rows need not be
  // complete JSON.
  struct Case {
    std::string_view head;
    std::size_t want;
  };
  // The higher limit needs the exact method name, read up to its closing quote. A name cut off at
  // "Page.scree" or one with an escaped space behind it gets the lower limit, as does a head in
  // which no method appears. The order of the keys does not matter as long as the method lies
  // within the head.
  const Case cases[] = {
      {R"({"method":"Page.screencastFrame","params":{"data":"/9j/4AAQ)", kMaxMessage},
      {R"({ "method" : "Page.screencastFrame", "params":)", kMaxMessage},
      {R"({"method":"Runtime.consoleAPICalled","params":{"type":"log")", kMaxEvent},
      {R"({"method":"Runtime.exceptionThrown","params":)", kMaxEvent},
      {R"({"params":{"data":"x"},"method":"Page.screencastFrame"})", kMaxMessage},
      {R"({"params":{"data":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)", kMaxEvent},  // not in the head
      {R"({"method":"Page.screencastFrame\u0020","params":)", kMaxEvent},
      {R"({"method":"Page.scree)", kMaxEvent},
      {"", kMaxEvent},
  };
  for (const auto& c : cases) EXPECT_EQ(event_limit(c.head), c.want) << c.head;
  // The outer object is not closed here, so the name is found without parsing the whole text.
  EXPECT_EQ(find_method(R"({"method":"Runtime.consoleAPICalled","params":{})"), "Runtime.consoleAPICalled");
  // If the two limits were equal, the table above could not tell which one was chosen.
  EXPECT_LT(kMaxEvent, kMaxMessage);
}

// The texts are compared byte for byte. The params of the second command are given with
// returnByValue first and come out with expression first, because nlohmann::json keeps object keys
// sorted. Without a session the sessionId key is left out altogether rather than written as null.
TEST(CommandText, KeysInByteOrderWithTheSessionLast) {
  EXPECT_EQ(command_text(1, "Target.setDiscoverTargets", {{"discover", true}}, std::nullopt),
            R"({"id":1,"method":"Target.setDiscoverTargets","params":{"discover":true}})");
  EXPECT_EQ(command_text(2, "Runtime.evaluate", {{"returnByValue", true}, {"expression", "1"}}, "S"),
            R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"1","returnByValue":true},"sessionId":"S"})");
  // Null params are written as null and an empty object as {}. The two are not merged, so the
  // caller's choice reaches the wire.
  EXPECT_EQ(command_text(3, "Page.enable", nullptr, std::nullopt), R"({"id":3,"method":"Page.enable","params":null})");
  EXPECT_EQ(command_text(4, "Page.enable", json::object(), std::nullopt),
            R"({"id":4,"method":"Page.enable","params":{}})");
}

// Two codes have a request error of their own: -32602 becomes InvalidParams and -32601 becomes
// Unsupported, both with the bare message. Other protocol codes become Internal and carry the
// display text, so the number is not lost: -32000 yields "CDP error -32000: Cannot find context".
// A transport error gives its bare message without the prefix that display() puts in front.
TEST(CdpError, TextsAndRequestErrors) {
  struct Case {
    CdpError error;
    std::string display;
    RpcError rpc;
  };
  const std::vector<Case> cases = {
      {CdpError::protocol(-32602, "Invalid parameters"), "CDP error -32602: Invalid parameters",
       {RpcErrorCode::InvalidParams, "Invalid parameters"}},
      {CdpError::protocol(-32601, "'A.b' wasn't found"), "CDP error -32601: 'A.b' wasn't found",
       {RpcErrorCode::Unsupported, "'A.b' wasn't found"}},
      {CdpError::protocol(-1, "cdp error"), "CDP error -1: cdp error",
       {RpcErrorCode::Internal, "CDP error -1: cdp error"}},
      {CdpError::protocol(-32000, "Cannot find context"), "CDP error -32000: Cannot find context",
       {RpcErrorCode::Internal, "CDP error -32000: Cannot find context"}},
      {CdpError::transport("Broken pipe"), "CDP transport error: Broken pipe", {RpcErrorCode::Internal, "Broken pipe"}},
      {CdpError::closed(), "CDP connection closed", {RpcErrorCode::Internal, "CDP connection closed"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(rpc_from_cdp(c.error), c.rpc) << c.display;
  }
}

// A message ends at its NUL, not at the end of a read. One read may hold several messages, as with
// "one" and "two", and one message may span several reads, as with "sp", "li" and "t". Two NULs in
// a row give two empty messages, and an empty read changes nothing.
TEST(MessageSplitter, CutsAtEachNulWhereverTheReadsEnd) {
  using namespace std::string_literals;
  struct Case {
    // The rows use the s suffix because a string built from a plain literal would stop at the
    // first NUL.
    std::vector<std::string> reads;
    std::vector<std::string> messages;
    // Bytes held back because their NUL has not come yet: "half" leaves 4.
    std::size_t left_over;
  };
  const std::vector<Case> cases = {
      {{"{\"a\":1}\0"s}, {R"({"a":1})"}, 0},
      {{"one\0two\0thr"s, "ee\0"s}, {"one", "two", "three"}, 0},
      {{"sp"s, "li"s, "t\0"s}, {"split"}, 0},
      {{"\0\0"s}, {"", ""}, 0},
      {{"whole\0"s, "half"s}, {"whole"}, 4},
      {{""s, "x\0"s, ""s}, {"x"}, 0},
  };
  for (const auto& c : cases) {
    // The splitter carries an unfinished message from one feed to the next, so each row needs a
    // fresh one. It has no explicit limit here, and a call of the drop callback fails the test.
    MessageSplitter split;
    std::vector<std::string> got;
    for (const auto& r : c.reads)
      split.feed(r, [&](std::string_view m) { got.emplace_back(m); }, [&](std::string_view) { ADD_FAILURE(); });
    EXPECT_EQ(got, c.messages) << c.reads.front();
    EXPECT_EQ(split.pending(), c.left_over) << c.reads.front();
  }
}

TEST(MessageSplitter, SkipsAMessagePastItsLimitAndGoesOn) {
  using namespace std::string_literals;
  // The limit holds for a message that arrives in pieces as for one that
  // arrives whole; messages up to it pass, and so do the ones after it.
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> messages;
    std::vector<std::string> dropped;  // the heads seen
  };
  // With a limit of 8, eight bytes pass and the ninth drops the message; the NUL does not count.
  // In the fourth row 12345 is held, 6789 takes it to nine bytes, and abc is skipped up to the
  // NUL, so the head seen is 123456789. In the sixth row a further nine bytes arrive while
  // skipping and cause no second drop. In the fifth the NUL comes in a read of its own and still
  // ends the skipping.
  const std::vector<Case> cases = {
      {{"12345678\0"s}, {"12345678"}, {}},
      {{"1234"s, "5678\0"s}, {"12345678"}, {}},
      {{"123456789\0next\0"s}, {"next"}, {"123456789"}},
      {{"12345"s, "6789"s, "abc\0"s, "n\0"s}, {"n"}, {"123456789"}},
      {{"ok\0"s, "123456789"s, "\0"s, "after\0"s}, {"ok", "after"}, {"123456789"}},
      {{"123456789"s, "123456789"s, "\0a\0"s}, {"a"}, {"123456789"}},
      {{"123456789\0"s, "abcdefghi\0"s}, {}, {"123456789", "abcdefghi"}},
  };
  for (const auto& c : cases) {
    MessageSplitter split(8);
    std::vector<std::string> got, dropped;
    for (const auto& r : c.reads)
      split.feed(r, [&](std::string_view m) { got.emplace_back(m); }, [&](std::string_view h) { dropped.emplace_back(h); });
    EXPECT_EQ(got, c.messages) << c.reads.front();
    EXPECT_EQ(dropped, c.dropped) << c.reads.front();
  }
  // The head is cut at kHeadKept bytes, enough for a reply's id.
  MessageSplitter split(100);
  std::string head;
  // This is 230 bytes against a limit of 100, so the message is dropped although it arrives in one
  // read.
  const std::string big = R"({"id":42,"result":{"data":")" + std::string(200, 'a') + "\"}}";
  // The NUL is appended as a character, which std::string keeps; the take callback must not run.
  split.feed(big + '\0', [](std::string_view) { ADD_FAILURE(); }, [&](std::string_view h) { head = h; });
  EXPECT_EQ(head.size(), MessageSplitter::kHeadKept);
  // The id can be read from the cut head, so whoever handles the drop can tell which call the
  // reply belonged to.
  EXPECT_EQ(find_reply_id(head), 42u);
}

// A message past kAsked bytes is asked its own limit, once, by its first
// bytes; a lower one drops it there, a higher one than the splitter's own
// counts as that. Short messages are never asked.
TEST(MessageSplitter, AMessageMayHaveALimitOfItsOwn) {
  const std::size_t asked = MessageSplitter::kAsked;
  // A quarter of kAsked, so the piece counts in the rows are quarters: 3 stays below kAsked, 6
  // makes one and a half times it, and 9 makes two and a quarter.
  const std::string piece(asked / 4, 'x');
  struct Case {
    std::string id;
    std::size_t pieces;
    bool passes;
  };
  // Id 1 with 6 pieces is past its own kAsked + 1 and is dropped, while id 2 of the same size is
  // under 2 * kAsked and passes. Id 3 may have 4 * kAsked by its own limit, yet its 9 pieces
  // exceed the splitter's 2 * kAsked, which holds.
  const Case cases[] = {
      {"1", 3, true},    // not past kAsked: not asked
      {"1", 6, false},   // its own limit is kAsked + 1
      {"2", 6, true},    // its own limit is the splitter's
      {"3", 9, false},   // its own limit is higher than the splitter's 2 * kAsked
  };
  for (const auto& c : cases) {
    MessageSplitter split(2 * asked);
    std::vector<std::string> heads, dropped;
    std::size_t passed = 0;
    // Each call records its head, so the length of heads counts how often the splitter asked.
    const auto limit_of = [&](std::string_view head) -> std::size_t {
      heads.emplace_back(head);
      const auto id = find_reply_id(head);
      return id == 1u ? asked + 1 : id == 3u ? 4 * asked : 2 * asked;
    };
    const auto take = [&](std::string_view) { ++passed; };
    const auto drop = [&](std::string_view h) { dropped.emplace_back(h); };
    // The opening goes in first, which puts the id in the head by the time the limit is asked for.
    split.feed(R"({"id":)" + c.id + R"(,"result":")", take, drop, limit_of);
    for (std::size_t i = 0; i < c.pieces; ++i) split.feed(piece, take, drop, limit_of);
    // The closing read also holds a second message, "next", which has to pass in each row whatever
    // became of the first.
    split.feed(std::string("\"}") + '\0' + "next" + '\0', take, drop, limit_of);
    // A count of 1 means that only "next" came through.
    EXPECT_EQ(passed, c.passes ? 2u : 1u) << c.id << " " << c.pieces;
    EXPECT_EQ(dropped.size(), c.passes ? 0u : 1u) << c.id << " " << c.pieces;
    // A message past kAsked is asked about once, even though more pieces follow after the answer.
    EXPECT_EQ(heads.size(), c.pieces * piece.size() > asked ? 1u : 0u) << c.id << " " << c.pieces;
    for (const auto& h : heads) EXPECT_EQ(find_reply_id(h), std::stoull(c.id));
  }
}

}  // namespace

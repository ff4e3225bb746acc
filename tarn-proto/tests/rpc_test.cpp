/*
 * Checks the exchange of requests and replies as lines of JSON. LineBuffer cuts received bytes
 * into lines, and read_request_line sorts a line into skip, reply or dispatch. For the other
 * direction request_line writes a request, read_reply_line parses the answer, and take_result
 * turns that into a value or an RpcError. The response tests pin which keys are written and how a
 * null result is read.
 */
#include "tarn_proto/rpc.hpp"

#include <gtest/gtest.h>

namespace tarn_proto {
namespace {

TEST(Rpc, ErrorCodeNames) {
  EXPECT_EQ(wire_name(RpcErrorCode::NotFound), "not_found");
  EXPECT_EQ(printed_name(RpcErrorCode::NotFound), "NotFound");
  EXPECT_EQ(printed_name(RpcErrorCode::Busy), "Busy");
  // Reading takes the wire name busy; the printed name Busy is refused.
  auto r = from_json<RpcResponse>(R"({"id":1,"error":{"code":"Busy","message":"m"}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "unknown variant `Busy`, expected one of `unknown_method`, `invalid_params`, `not_found`, "
            "`unsupported`, `internal`, `busy` at line 1 column 30");
}

TEST(Rpc, ResponseLeavesOutTheAbsentSide) {
  EXPECT_EQ(to_json(RpcResponse::success(3, {{"ok", true}})), R"({"id":3,"result":{"ok":true}})");
  // A null result is still written as a key, yet the read below gives no result for it.
  EXPECT_EQ(to_json(RpcResponse::success(3, nullptr)), R"({"id":3,"result":null})");
  EXPECT_EQ(to_json(RpcResponse::failure(4, RpcErrorCode::NotFound, "workspace not found")),
            R"({"id":4,"error":{"code":"not_found","message":"workspace not found"}})");
  auto r = from_json<RpcResponse>(R"({"id":3,"result":null})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->result.has_value());
  // An object may leave out a side, but an array must have a slot for each of the three fields.
  EXPECT_EQ(from_json<RpcResponse>(R"([3,{"a":1}])").error().full(),
            "invalid length 2, expected struct RpcResponse with 3 elements at line 1 column 11");
  EXPECT_EQ(to_value(RpcResponse::failure(4, RpcErrorCode::Busy, "m")),
            nlohmann::json::parse(R"({"id":4,"error":{"code":"busy","message":"m"}})"));
}

TEST(Rpc, DaemonLines) {
  using K = rpc::LineAction::Kind;
  struct Case {
    const char* line;
    K kind;
    const char* reply;  // reply line for unreadable lines, else the request read
  };
  const Case cases[] = {
      {"  \t", K::Skip, ""},
      {"", K::Skip, ""},
      {R"({"method":"x"})", K::Reply,
       R"({"id":0,"error":{"code":"invalid_params","message":"bad request JSON: missing field `id` at line 1 column 14"}})"},
      {R"({"id":-1,"method":"x"})", K::Reply,
       R"({"id":0,"error":{"code":"invalid_params","message":"bad request JSON: invalid value: integer `-1`, expected u64 at line 1 column 8"}})"},
      {R"({"id":1.0,"method":"x"})", K::Reply,
       R"({"id":0,"error":{"code":"invalid_params","message":"bad request JSON: invalid type: floating point `1.0`, expected u64 at line 1 column 9"}})"},
      {" {\"id\":5,\"method\":\"x\"}\r", K::Dispatch, R"({"id":5,"method":"x","params":null})"},
      // Not UTF-8: where it breaks, counted from the first byte of the line
      // (blanks before it included), also for a character cut short at the
      // end and one written in too many bytes.
      {"{\"id\":1,\"method\":\"system.ping\",\"params\":{\"t\":\"\xff\"}}", K::Reply,
       R"({"id":0,"error":{"code":"invalid_params","message":"bad request: not UTF-8 at byte offset 46"}})"},
      {"  \xff", K::Reply,
       R"({"id":0,"error":{"code":"invalid_params","message":"bad request: not UTF-8 at byte offset 2"}})"},
      {"{\"id\":1,\"method\":\"x\xc3", K::Reply,
       R"({"id":0,"error":{"code":"invalid_params","message":"bad request: not UTF-8 at byte offset 19"}})"},
      {"\xc0\xaf", K::Reply,
       R"({"id":0,"error":{"code":"invalid_params","message":"bad request: not UTF-8 at byte offset 0"}})"},
  };
  for (const auto& c : cases) {
    auto a = rpc::read_request_line(c.line);
    EXPECT_EQ(a.kind, c.kind) << c.line;
    if (c.kind == K::Reply) {
      EXPECT_EQ(rpc::reply_line(a.reply), std::string(c.reply) + "\n");
    }
    if (c.kind == K::Dispatch) {
      EXPECT_EQ(to_json(a.request), c.reply);
    }
  }
}

TEST(Rpc, LineBufferSplitsLines) {
  rpc::LineBuffer b;
  // The last piece has no newline yet, so next gives nothing for it and its 5 bytes stay pending
  // until the second append completes the line. An empty line comes out as an empty string, which
  // is not the same as nothing.
  b.append("{\"id\":1}\r\n\n{\"id\"");
  EXPECT_EQ(b.next(), "{\"id\":1}");
  EXPECT_EQ(b.next(), "");
  EXPECT_FALSE(b.next().has_value());
  EXPECT_EQ(b.pending(), 5u);
  // A line that is not UTF-8 comes out as it is, and the next one after it.
  b.append(":2}\n\xff\r\n{}\n");
  EXPECT_EQ(b.next(), "{\"id\":2}");
  EXPECT_EQ(b.next(), "\xff");
  EXPECT_EQ(b.next(), "{}");
}

// A connection may stay open for hours after one long paste: the room its
// line took goes with the line.
TEST(Rpc, LineBufferGivesBackTheRoomOfALongLine) {
  const std::string long_line(4 << 20, 'a');
  struct Case {
    const char* name;
    std::string before, end, after;  // sent around the long line
    std::vector<std::string> lines;
  } cases[] = {
      {"alone", "", "\n", "", {long_line}},
      {"with a carriage return", "", "\r\n", "", {long_line}},
      {"after another", "{}\n", "\n", "", {"{}", long_line}},
      {"before the start of another", "", "\n", "{\"id\"", {long_line}},
  };
  for (const auto& c : cases) {
    rpc::LineBuffer b;
    // In pieces, as a socket gives it.
    const std::string text = c.before + long_line + c.end + c.after;
    // The 4 MiB line takes 512 pieces of 8192 bytes, and one more carries what is left over;
    // substr cuts that last piece short.
    for (std::size_t at = 0; at < text.size(); at += 8192) b.append(std::string_view(text).substr(at, 8192));
    std::vector<std::string> got;
    while (auto line = b.next()) got.push_back(std::move(*line));
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(b.pending(), c.after.size()) << c.name;
    // Measured after the lines are taken out: what is still held must be under 64 KiB, a
    // sixty-fourth of the long line.
    EXPECT_LT(b.held(), 64u << 10) << c.name;
  }
}

TEST(Rpc, ClientReplies) {
  EXPECT_EQ(rpc::read_reply_line(std::nullopt).error().full(), "daemon closed the connection without a reply");
  auto bad = rpc::read_reply_line("  {\"id\":1,\"result\":} ");
  ASSERT_FALSE(bad);
  // The reply is trimmed before parsing, so column 18 counts from the opening brace and not from
  // the two blanks before it. message gives the context alone; full adds the cause.
  EXPECT_EQ(bad.error().message(), "parsing response: {\"id\":1,\"result\":}");
  EXPECT_EQ(bad.error().full(), "parsing response: {\"id\":1,\"result\":}: expected value at line 1 column 18");

  auto ok = rpc::read_reply_line(R"({"id":9})");
  ASSERT_TRUE(ok);
  // A reply with neither result nor error counts as success and gives an empty object.
  EXPECT_EQ(rpc::take_result(*ok).value(), nlohmann::json::object());
  auto failed = rpc::take_result(*rpc::read_reply_line(R"({"id":1,"error":{"code":"not_found","message":"gone"}})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (RpcError{RpcErrorCode::NotFound, "gone"}));
  // The newline inside the title is escaped, so the one raw newline is the end of the request.
  EXPECT_EQ(rpc::request_line({1, "workspace.new", {{"title", "a\nb"}}}),
            "{\"id\":1,\"method\":\"workspace.new\",\"params\":{\"title\":\"a\\nb\"}}\n");
}

}  // namespace
}  // namespace tarn_proto

/*
 * Pins how the protocol messages are written and which errors come up when they are read. to_json
 * writes JSON text with fields in their own order, json::to_text(to_value(x)) gives the same
 * content with sorted keys, and print gives a form that is not JSON. Tables pair an input text
 * with "ok" or the full error: direct reads straight from text, while buffered builds a node first
 * and reads from that. sample_tree supplies one workspace tree to the round-trip, sharing and
 * printing tests.
 */
#include "tarn_proto/messages.hpp"

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "tarn_proto/printed.hpp"

namespace tarn_proto {
namespace {

using testing::buffered;
using testing::Case;
using testing::direct;
using testing::read_ok;

// ---------------------------------------------------------------- notifications and log

TEST(Notify, WrittenForms) {
  // The four optional fields are left out of the input and come back as explicit nulls, so an
  // absent field reads as empty.
  Notification n = read_ok<Notification>(R"({"id":"n1-1","title":"t","created_at":1,"read":false})");
  EXPECT_EQ(to_json(n),
            R"({"id":"n1-1","title":"t","subtitle":null,"body":null,"workspace":null,"surface":null,"created_at":1,"read":false})");
  // to_value builds an object that keeps its keys sorted, so body comes first here although
  // to_json starts with id.
  EXPECT_EQ(json::to_text(to_value(n)),
            R"({"body":null,"created_at":1,"id":"n1-1","read":false,"subtitle":null,"surface":null,"title":"t","workspace":null})");
  LogEntry e{LogLevel::Warning, {}, "m", 5};
  EXPECT_EQ(to_json(e), R"({"level":"warning","source":null,"message":"m","created_at":5})");
  EXPECT_EQ(json::to_text(to_value(e)), R"({"created_at":5,"level":"warning","message":"m","source":null})");
  EXPECT_EQ(print(e), R"(LogEntry { level: Warning, source: None, message: "m", created_at: 5 })");
}

// When several fields are missing, the error names the first in field order: the second text lacks
// title and read and reports title. A missing field is noticed at the closing brace, so the first
// text, 37 characters long, reports column 37. A bad value reports its own last character.
TEST(Notify, Reading) {
  // Unknown keys such as color are skipped with whatever they nest. The array form needs a slot
  // for each of the 8 fields, nulls included, though an object may leave the optional ones out.
  const Case notes[] = {
      {R"({"id":"n","title":"t","created_at":1})", "missing field `read` at line 1 column 37"},
      {R"({"id":"n","created_at":1})", "missing field `title` at line 1 column 25"},
      {R"({"id":"n","title":"t"})", "missing field `created_at` at line 1 column 22"},
      {R"({"id":"n","title":"t","created_at":1,"read":null})", "invalid type: null, expected a boolean at line 1 column 48"},
      {R"({"id":"n","title":"t","created_at":-1,"read":true})", "invalid value: integer `-1`, expected u64 at line 1 column 37"},
      {R"({"id":"n","title":"t","created_at":1.5,"read":true})", "invalid type: floating point `1.5`, expected u64 at line 1 column 38"},
      {R"({"id":"n","title":"t","subtitle":null,"color":{"a":[1]},"created_at":1,"read":true})", "ok"},
      {R"(["n","t",null,null,null,null,1])", "invalid length 7, expected struct Notification with 8 elements at line 1 column 31"},
  };
  for (const auto& c : notes) EXPECT_EQ(direct<Notification>(c.text), c.result) << c.text;
  // Errors read from a node carry no line or column. Variant names are matched by case, so Info
  // fails, but a variant may also be an object with its name as key and null as value.
  const Case entries[] = {
      {R"({"message":"m","created_at":1})", "missing field `level`"},
      {R"({"level":"Info","message":"m","created_at":1})", "unknown variant `Info`, expected one of `info`, `success`, `warning`, `error`"},
      {R"({"level":{"info":null},"message":"m","created_at":1})", "ok"},
      {R"(["info",null,"m"])", "invalid length 3, expected struct LogEntry with 4 elements"},
  };
  for (const auto& c : entries) EXPECT_EQ(buffered<LogEntry>(c.text), c.result) << c.text;
  // The column counts through the whole text, not from the element: the bracket, the first
  // object's 49 characters and the comma make 51, and the second object's 37 end at 88.
  EXPECT_EQ(direct<std::vector<Notification>>(
                R"([{"id":"a","title":"t","created_at":1,"read":true},{"id":"b","created_at":1,"read":true}])"),
            "missing field `title` at line 1 column 88");
}

// ---------------------------------------------------------------- browser input and page steps

TEST(BrowserInput, Forms) {
  // The tag is written ahead of the variant's fields. The y given as 2 comes out as 2.0 because it
  // is floating point, while click_count stays a bare 1.
  BrowserInputEvent mouse = input::Mouse{MouseAction::Down, 1.5, 2, MouseButton::Left, 1, {}};
  EXPECT_EQ(to_json(mouse),
            R"({"type":"mouse","action":"down","x":1.5,"y":2.0,"button":"left","click_count":1,"modifiers":{"alt":false,"ctrl":false,"meta":false,"shift":false}})");
  EXPECT_EQ(json::to_text(to_value(mouse)),
            R"({"action":"down","button":"left","click_count":1,"modifiers":{"alt":false,"ctrl":false,"meta":false,"shift":false},"type":"mouse","x":1.5,"y":2.0})");
  // Text is left out and modifiers is an empty object, which read as an empty text and four false
  // flags.
  auto key = from_node<BrowserInputEvent>(*json::parse_node(R"({"type":"key","action":"down","key":"Enter","code":"Enter","modifiers":{}})"));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, BrowserInputEvent(input::Key{KeyAction::Down, "Enter", "Enter", {}, {}}));
  EXPECT_EQ(to_json(*key),
            R"({"type":"key","action":"down","key":"Enter","code":"Enter","text":null,"modifiers":{"alt":false,"ctrl":false,"meta":false,"shift":false}})");
  EXPECT_EQ(json::to_text(to_value(*key)),
            R"({"action":"down","code":"Enter","key":"Enter","modifiers":{"alt":false,"ctrl":false,"meta":false,"shift":false},"text":null,"type":"key"})");
  // In the array form the tag comes first and the fields follow by position. The flags may be cut
  // short: [true] sets the first and leaves the other three false.
  auto mods = from_node<BrowserInputEvent>(*json::parse_node(R"(["wheel",0,0,1,-1,[true]])"));
  ASSERT_TRUE(mods);
  // The outer parentheses keep the preprocessor from splitting the braced list at its commas into
  // extra macro arguments.
  EXPECT_EQ(std::get<input::Wheel>(*mods).modifiers, (Modifiers{true, false, false, false}));
}

// Keys the chosen variant does not have are skipped unchecked: insert_text accepts a null alt
// inside modifiers, but the same null in a wheel event is an error.
TEST(BrowserInput, Reading) {
  // Lengths count the values after the tag, so a lone insert_text has length 0. A numeric tag is
  // an index into the variant list: 2 is key and 4 is one past the end. For click_count,
  // 4294967295 is the largest u32, and 1.0 is refused because it is written as a floating point
  // number.
  const Case cases[] = {
      {R"({"type":"wheel","x":1,"y":1,"delta_x":0,"delta_y":0})", "missing field `modifiers`"},
      {R"({"type":"wheel","x":1,"y":1,"delta_x":0,"delta_y":0,"modifiers":null})", "invalid type: null, expected struct Modifiers"},
      {R"({"type":"insert_text","text":"hi","modifiers":{"shift":true,"alt":null}})", "ok"},
      {R"({"type":"wheel","x":1,"y":1,"delta_x":0,"delta_y":0,"modifiers":{"alt":null}})", "invalid type: null, expected a boolean"},
      {R"({"type":"wheel","x":1,"y":1,"delta_x":0,"delta_y":0,"modifiers":[true,false,false,false,true]})",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"mouse","action":"down","x":1,"y":1,"button":"left","click_count":1.0,"modifiers":{}})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"mouse","action":"down","x":1,"y":1,"button":"left","click_count":-1,"modifiers":{}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"mouse","action":"down","x":1,"y":1,"button":"left","click_count":4294967295,"modifiers":{}})", "ok"},
      {R"({"type":"mouse","action":"down","x":null,"y":1,"button":"left","click_count":1,"modifiers":{}})", "invalid type: null, expected f64"},
      {R"({"type":"mouse","action":{"down":{}},"x":1,"y":1,"button":"Left","click_count":1,"modifiers":{}})",
       "unknown variant `Left`, expected one of `none`, `left`, `middle`, `right`"},
      {R"({"type":"key","action":"press","key":"a","code":"KeyA","modifiers":{}})", "unknown variant `press`, expected `down` or `up`"},
      {R"({"type":"insert_text","text":"hi","x":1})", "ok"},
      {R"(["insert_text","hi"])", "ok"},
      {R"(["insert_text"])", "invalid length 0, expected struct variant BrowserInputEvent::InsertText with 1 element"},
      {R"(["key","down","a","KeyA"])", "invalid length 3, expected struct variant BrowserInputEvent::Key with 5 elements"},
      {R"({"type":2,"action":"up","key":"Enter","code":"Enter","text":null,"modifiers":{}})", "ok"},
      {R"({"type":4,"text":"x"})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"type":"Mouse"})", "unknown variant `Mouse`, expected one of `mouse`, `wheel`, `key`, `insert_text`"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum BrowserInputEvent"},
  };
  for (const auto& c : cases) EXPECT_EQ(buffered<BrowserInputEvent>(c.text), c.result) << c.text;
}

// The tag key is op here, not type. Back has no fields, so it is written as the tag alone and
// printed without braces.
TEST(AppBrowserOp, FormsAndReading) {
  EXPECT_EQ(to_json(AppBrowserOp(app_op::Back{})), R"({"op":"back"})");
  EXPECT_EQ(to_json(AppBrowserOp(app_op::Navigate{"about:blank"})), R"({"op":"navigate","url":"about:blank"})");
  EXPECT_EQ(json::to_text(to_value(AppBrowserOp(app_op::Eval{"1+1"}))), R"({"op":"eval","script":"1+1"})");
  EXPECT_EQ(print(AppBrowserOp(app_op::Eval{"location.href"})), R"(Eval { script: "location.href" })");
  EXPECT_EQ(print(AppBrowserOp(app_op::Back{})), "Back");
  auto back = from_node<AppBrowserOp>(*json::parse_node(R"({"op":"back","url":"about:blank"})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(to_json(*back), R"({"op":"back"})");
  // Seven variants give the indexes 0 to 6, so 7 is refused. A surplus value in an array fails, as
  // in back with one extra, whereas a surplus key in an object is skipped. Blanks after the value
  // are allowed.
  const Case cases[] = {
      {R"(["eval","location.href"])", "ok"},
      {R"(["back"])", "ok"},
      {R"(["back",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"op":"eval"})", "missing field `script`"},
      {R"({"op":"eval","script":null})", "invalid type: null, expected a string"},
      {R"({"op":"Eval","script":"1"})",
       "unknown variant `Eval`, expected one of `eval`, `navigate`, `back`, `forward`, `reload`, `stop`, `screenshot`"},
      {R"({"op":6})", "ok"},
      {R"({"op":7})", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"(["navigate"])", "invalid length 0, expected struct variant AppBrowserOp::Navigate with 1 element"},
      {R"({"op":"eval","script":"a"} )", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(buffered<AppBrowserOp>(c.text), c.result) << c.text;
  // An ok in the table does not tell which variant was read; this ties index 6 to Screenshot, the
  // last name in the list.
  EXPECT_EQ(from_node<AppBrowserOp>(*json::parse_node(R"({"op":6})")).value(), AppBrowserOp(app_op::Screenshot{}));
}

// ---------------------------------------------------------------- client messages

TEST(ClientMsg, WrittenForms) {
  // An empty history is left out of the text altogether, unlike the nulls a Notification writes.
  EXPECT_EQ(to_json(ClientMsg(client_msg::Subscribe{"surface:1", {}})), R"({"type":"subscribe","surface":"surface:1"})");
  EXPECT_EQ(to_json(ClientMsg(client_msg::Subscribe{"surface:1", 50})), R"({"type":"subscribe","surface":"surface:1","history":50})");
  EXPECT_EQ(to_json(ClientMsg(client_msg::Hello{1, "tarn-ws-probe"})),
            R"({"type":"hello","protocol_version":1,"client_name":"tarn-ws-probe"})");
  EXPECT_EQ(to_json(ClientMsg(client_msg::Rpc{{1, "tree.get", nullptr}})),
            R"({"type":"rpc","request":{"id":1,"method":"tree.get","params":null}})");
  // The é stays as UTF-8 in the text, while control characters are escaped: carriage return and
  // tab by their short forms, and byte 0x1b, which has none, by its code.
  ClientMsg input = client_msg::TermInput{"surface:1", "echo é\r\t\x1b"};
  EXPECT_EQ(to_json(input), "{\"type\":\"term_input\",\"surface\":\"surface:1\",\"data\":\"echo é\\r\\t\\u001b\"}");
  EXPECT_EQ(read_ok<ClientMsg>(to_json(input)), input);
  // Value and error are absent here, yet both are written as null, so they do not follow the rule
  // for history.
  auto result = read_client_msg(R"({"type":"app_browser_result","id":3})");
  ASSERT_TRUE(result);
  EXPECT_EQ(to_json(*result), R"({"type":"app_browser_result","id":3,"value":null,"error":null})");
  // JSON has no NaN, so the writer puts null. The reader wants a number for this field, so the
  // message can be written but does not read back.
  ClientMsg resize = client_msg::BrowserResize{"surface:2", 800, 600, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(to_json(resize), R"({"type":"browser_resize","surface":"surface:2","width":800,"height":600,"device_scale_factor":null})");
  EXPECT_EQ(read_client_msg(to_json(resize)).error().full(), "invalid type: null, expected f32");
}

// The name passes as tarn-app itself or with a suffix such as -macos. One letter short or a
// capital T fails.
TEST(ClientMsg, AppClientNames) {
  EXPECT_TRUE(is_app_client("tarn-app"));
  EXPECT_TRUE(is_app_client("tarn-app-macos"));
  EXPECT_FALSE(is_app_client("tarn-ap"));
  EXPECT_FALSE(is_app_client("Tarn-app"));
}

// The tag need not come first in the object. Errors about the tag or the outer shape give a
// position, but errors inside a variant's fields give none, even on the direct path. The duplicate
// is reported at column 20, where the second type key ends.
TEST(ClientMsg, Reading) {
  // A numeric tag is refused here, unlike the 2 that picks key in the BrowserInput table. A u16
  // stops at 65535, so 70000 fails. An integer field refuses 40.0, while the scale factor accepts
  // a whole 2.
  const Case cases[] = {
      {R"({"surface":"surface:1","type":"subscribe"})", "ok"},
      {R"({"type":"subscribe","surface":"surface:1","history":null})", "ok"},
      {R"(["subscribe","surface:1"])", "ok"},
      {R"({"type":"hello","protocol_version":1,"client_name":"x","extra":[{}]})", "ok"},
      {R"({"type":"hello","protocol_version":1})", "missing field `client_name`"},
      {R"({"type":"hello"})", "missing field `protocol_version`"},
      {R"({"type":"Hello"})",
       "unknown variant `Hello`, expected one of `hello`, `rpc`, `subscribe`, `unsubscribe`, `term_input`, `term_resize`, "
       "`browser_resize`, `browser_input`, `browser_frame_ack`, `app_browser_result` at line 1 column 15"},
      {R"(["hello",1])", "invalid length 1, expected struct variant ClientMsg::Hello with 2 elements"},
      {R"(["unsubscribe","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"term_resize","surface":"s","cols":70000,"rows":1})", "invalid value: integer `70000`, expected u16"},
      {R"({"type":"term_resize","surface":"s","cols":80,"rows":40.0})", "invalid type: floating point `40.0`, expected u16"},
      {R"({"type":"browser_resize","surface":"s","width":1,"height":1,"device_scale_factor":2})", "ok"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"surface":"s"})", "missing field `type` at line 1 column 15"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({"type":"rpc","type":"rpc"})", "duplicate field `type` at line 1 column 20"},
      {R"("hello")", "invalid type: string \"hello\", expected internally tagged enum ClientMsg at line 1 column 7"},
      {R"({"type":"rpc","request":{"method":"x"}})", "missing field `id`"},
      {R"({"type":"rpc","request":{"id":1,"method":"x"}} x)", "trailing characters at line 1 column 48"},
      {R"({"type":"browser_input","surface":"s","event":{"type":"insert_text","text":"a"}})", "ok"},
      {R"({"type":"browser_input","surface":"s","event":{"type":"insert_text"}})", "missing field `text`"},
      {R"({"type":"app_browser_result","id":3,"value":{"b":1,"a":2},"error":"boom"})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(direct<ClientMsg>(c.text), c.result) << c.text;
  // The table shows just that the short array is accepted; this shows that its missing history is
  // read as empty.
  auto sub = read_client_msg(R"(["subscribe","surface:1"])");
  EXPECT_EQ(*sub, ClientMsg(client_msg::Subscribe{"surface:1", {}}));
}

// ---------------------------------------------------------------- server messages

ServerMsg sample_tree() {
  // The ids have to agree: the layout and the pane list both name pane:1, the active surface is
  // the pane's one surface, and the tree selects this workspace. Printed.Messages spells out the
  // whole value, so a change here needs one there.
  Workspace w;
  w.id = "workspace:1";
  w.title = "main";
  w.cwd = "/src";
  w.layout = layout::Pane{"pane:1"};
  w.panes = {Pane{"pane:1", {Surface{"surface:1", "sh", surface_kind::Terminal{"%1", 80, 24}}}, "surface:1"}};
  return server_msg::Tree{tarn_proto::Tree{"box", {}, {w}, "workspace:1"}};
}

// Absent fields are not treated alike: a log without a workspace writes null, while an rpc_result
// leaves its absent error out.
TEST(ServerMsg, WrittenForms) {
  EXPECT_EQ(to_json(ServerMsg(server_msg::Welcome{1, "0.1.0", "box"})),
            R"({"type":"welcome","protocol_version":1,"server_version":"0.1.0","host":"box"})");
  EXPECT_EQ(to_json(ServerMsg(server_msg::TermSnapshot{"surface:1", 80, 24, "\x1b[2J"})),
            R"({"type":"term_snapshot","surface":"surface:1","cols":80,"rows":24,"data":"\u001b[2J"})");
  EXPECT_EQ(to_json(ServerMsg(server_msg::Log{{}, LogEntry{LogLevel::Info, {}, "done", 1}})),
            R"({"type":"log","workspace":null,"entry":{"level":"info","source":null,"message":"done","created_at":1}})");
  EXPECT_EQ(to_json(ServerMsg(server_msg::AppBrowserCall{7, "surface:2", app_op::Back{}})),
            R"({"type":"app_browser_call","id":7,"surface":"surface:2","op":{"op":"back"}})");
  // The inner pair starts with a string, so the JSON library takes the doubled braces as an object
  // with the key ok, not as an array.
  EXPECT_EQ(to_json(ServerMsg(server_msg::RpcResult{RpcResponse::success(1, {{"ok", true}})})),
            R"({"type":"rpc_result","response":{"id":1,"result":{"ok":true}}})");
  EXPECT_EQ(to_json(ServerMsg(server_msg::Error{"surface:9", "no surface surface:9"})),
            R"({"type":"error","surface":"surface:9","message":"no surface surface:9"})");
  // Each message is written, read back and compared as a value, with empty optionals and an empty
  // string among them.
  for (const ServerMsg& m : {sample_tree(), ServerMsg(server_msg::TermExited{"surface:3"}),
                             ServerMsg(server_msg::BrowserMeta{"surface:2", "u", "", true, false, true}),
                             ServerMsg(server_msg::Notification{{"n1-1", "t", {}, "b", {}, {}, 1, false}})}) {
    auto back = read_server_msg(to_json(m));
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, m);
  }
}

// An object may leave out a log's workspace. In the array the null holds its place, and the text
// still fails because the entry is missing. Too few values name the variant in the error; too many
// give just the expected count.
TEST(ServerMsg, Reading) {
  const Case cases[] = {
      {R"({"host":"h","server_version":"0.1.0","protocol_version":1,"type":"welcome","x":{}})", "ok"},
      {R"({"type":"log","entry":{"level":"info","source":null,"message":"m","created_at":1}})", "ok"},
      {R"(["log",null])", "invalid length 1, expected struct variant ServerMsg::Log with 2 elements"},
      {R"(["term_exited","surface:1"])", "ok"},
      {R"(["term_exited"])", "invalid length 0, expected struct variant ServerMsg::TermExited with 1 element"},
      {R"(["term_exited","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"Welcome"})",
       "unknown variant `Welcome`, expected one of `welcome`, `rpc_result`, `tree`, `term_snapshot`, `term_exited`, "
       "`browser_meta`, `notification`, `log`, `app_browser_call`, `error` at line 1 column 17"},
      {R"({"type":"term_snapshot","surface":"s","cols":70000,"rows":1,"data":""})", "invalid value: integer `70000`, expected u16"},
      {R"({"type":"browser_meta","surface":"s","url":"u","title":"","loading":"no","can_go_back":false,"can_go_forward":false})",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"type":"rpc_result","response":{"result":1}})", "missing field `id`"},
      {R"({"type":"tree","tree":5})", "invalid type: integer `5`, expected struct Tree"},
      {R"({"type":"welcome","protocol_version":1,"server_version":"0.1.0"})", "missing field `host`"},
      {R"({"type":"app_browser_call","id":1,"surface":"s","op":{"op":6}})", "ok"},
      {R"(null)", "invalid type: null, expected internally tagged enum ServerMsg at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(direct<ServerMsg>(c.text), c.result) << c.text;
}

TEST(ServerMsg, SharedCopiesHoldOneMessage) {
  SharedServerMsg a(sample_tree());
  SharedServerMsg b = a;
  // Addresses are compared because two separate but equal copies would also pass a comparison by
  // value.
  EXPECT_EQ(&a.msg(), &b.msg());
  EXPECT_EQ(&a.text(), &b.text());
  EXPECT_EQ(a.text(), to_json(sample_tree()));
}

// ---------------------------------------------------------------- printed form

TEST(Printed, Messages) {
  // The printed form shows what the JSON leaves out: a successful response lists error: None.
  // Optionals that hold a value are wrapped in Some, and the variant's name stands where JSON has
  // the tag.
  const struct {
    ServerMsg msg;
    const char* printed;
  } cases[] = {
      {server_msg::TermExited{"surface:3"}, R"(TermExited { surface: "surface:3" })"},
      {server_msg::AppBrowserCall{7, "surface:2", app_op::Back{}}, R"(AppBrowserCall { id: 7, surface: "surface:2", op: Back })"},
      {server_msg::Log{{}, LogEntry{LogLevel::Info, {}, "done", 1}},
       R"(Log { workspace: None, entry: LogEntry { level: Info, source: None, message: "done", created_at: 1 } })"},
      {server_msg::RpcResult{RpcResponse::success(1, {{"ok", true}})},
       R"(RpcResult { response: RpcResponse { id: 1, result: Some(Object {"ok": Bool(true)}), error: None } })"},
      {server_msg::RpcResult{RpcResponse::failure(2, RpcErrorCode::NotFound, "gone")},
       R"(RpcResult { response: RpcResponse { id: 2, result: None, error: Some(RpcError { code: NotFound, message: "gone" }) } })"},
      {sample_tree(),
       R"(Tree { tree: Tree { host: "box", folders: [], workspaces: [Workspace { id: "workspace:1", title: "main", folder: None, )"
       R"(cwd: "/src", git_branch: None, agent: None, summary: None, unread_notifications: 0, status_pills: [], progress: None, )"
       R"(layout: Pane { pane: "pane:1" }, panes: [Pane { id: "pane:1", surfaces: [Surface { id: "surface:1", title: "sh", )"
       R"(kind: Terminal { tmux_pane: Some("%1"), cols: 80, rows: 24 } }], active_surface: Some("surface:1") }], )"
       R"(focused_pane: None, ports: [], pr: None }], selected_workspace: Some("workspace:1") } })"},
  };
  for (const auto& c : cases) EXPECT_EQ(print(c.msg), c.printed);
}

TEST(Printed, ScalarsAndValues) {
  // A tab has a short escape; 0x1b has none and is printed by code point, without the leading
  // zeros JSON uses.
  EXPECT_EQ(print(std::string("a\tb")), R"("a\tb")");
  EXPECT_EQ(print(std::string("\x1b")), R"("\u{1b}")");
  // The NUL is added as a char because one inside the literal would end the string there. The
  // apostrophe and é are printed as they are, while the combining accent U+0301 is escaped and so
  // does not merge with the x.
  EXPECT_EQ(print(std::string("say \"hi\" it's \\ é\n\r") + '\0' + "x\u0301"), R"("say \"hi\" it's \\ é\n\r\0x\u{301}")");
  // Very small and very large numbers switch to an exponent: 0.0001 and 1e15 are still plain,
  // 0.00001 and 2.5e16 are not. Whole numbers in plain form keep .0. The digits are worked out for
  // a float; 0.00001f widened to double would show about 9.99999975e-6.
  const struct {
    float v;
    const char* printed;
  } floats[] = {{0.5f, "0.5"}, {1.0f, "1.0"}, {0.00001f, "1e-5"}, {0.0001f, "0.0001"}, {2.5e16f, "2.5e16"},
                {0.0f, "0.0"}, {-3.25f, "-3.25"}, {1e15f, "1000000000000000.0"}, {std::numeric_limits<float>::infinity(), "inf"}};
  for (const auto& f : floats) EXPECT_EQ(print(f.v), f.printed) << f.printed;
  EXPECT_EQ(print(std::vector<std::uint16_t>{}), "[]");
  EXPECT_EQ(print(std::vector<std::uint16_t>{1, 2}), "[1, 2]");
  EXPECT_EQ(print(std::optional<Progress>(Progress{0.25f, "x"})), R"(Some(Progress { value: 0.25, label: Some("x") }))");
  // The keys are given b first but printed a first, since the JSON object keeps them sorted.
  nlohmann::json v = {{"b", {1, -2, 2.5, nullptr, "s"}}, {"a", nlohmann::json::object()}};
  EXPECT_EQ(print(v), R"(Object {"a": Object {}, "b": Array [Number(1), Number(-2), Number(2.5), Null, String("s")]})");
  // Enums print their own names, not the snake case names used on the wire.
  EXPECT_EQ(print(RpcErrorCode::InvalidParams), "InvalidParams");
  EXPECT_EQ(print(SplitDirection::Horizontal), "Horizontal");
}

}  // namespace
}  // namespace tarn_proto

// The helpers behind the input, file and notification methods: strict
// base64, paste names and files, the notification selector, unread counts
// and the pick of the newest unread notification.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "file_util.hpp"
#include "rpc/io.hpp"
#include "tarn_proto/json.hpp"
#include <unistd.h>

#include <sstream>

namespace tarn_core::rpc {
namespace {

using tarn_test::TempDir;

using tarn_test::read_file;

TEST(RpcBase64, StrictDecoding) {
  struct Case {
    std::string_view in;
    // nullopt means refused, which is not the same as the empty string that empty input decodes
    // to.
    std::optional<std::string> out;
  };
  // Unused low bits must be zero: in "Zg==" the g is 100000 and its last four bits are dropped,
  // while h in "Zh==" is 100001 and would lose a 1. The last entry gives its length, or the view
  // would stop before the zero byte.
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAA=", std::string(2, '\0')},
      {"Zg", std::nullopt},          // padding missing
      {"Zm8", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zg===", std::nullopt},
      {"Zh==", std::nullopt},        // bits after the data not zero
      {"Zm9=", std::nullopt},
      {"Zg==Zg==", std::nullopt},    // padding only at the end
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zm9v\n", std::nullopt},      // no line breaks or blanks
      {"Zm 9v", std::nullopt},
      {"Zm9v\nYmFy", std::nullopt},
      {"Zm-_", std::nullopt},        // the URL alphabet is not this one
      {std::string_view("Zm9\0", 4), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.in), c.out) << c.in;
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Every byte value once and in order, so a wrong entry for any of the 64 characters would show.
  // 256 bytes are 85 groups of three and one left over, hence the "==" at the end.
  EXPECT_EQ(decode_base64("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BB"
                          "QkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKD"
                          "hIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TF"
                          "xsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w=="),
            all);
}

TEST(RpcPasteName, Sanitised) {
  // ASCII letters, digits, ".", "_" and "-" stay, anything else turns into "-". A slash cannot
  // survive, so "../x" is a plain file name. The last entry is built from a C string and ends at
  // its zero byte, so "z" is never seen.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"paste.png", "paste.png"},
      {"my photo.png", "my-photo.png"},
      {"../x", "..-x"},
      {"/etc/passwd", "-etc-passwd"},
      {"", ""},
      {"a_b-C.9", "a_b-C.9"},
      {"\u00e9t\u00e9.txt", "-t-.txt"},      // one "-" per character, not per byte
      {"\U0001F600", "-"},
      {"a\xff\xfe" "b", "a--b"},              // stray bytes one each
      {"x\ny\0z", "x-y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_paste_name(in), out) << in;
  // With the length given, the zero byte is part of the name and is replaced like any other.
  EXPECT_EQ(sanitize_paste_name(std::string_view("x\ny\0z", 5)), "x-y-z");
}

// lstat looks at the entry itself, so a link would not pass for its target. EXPECT is used because
// ASSERT cannot return from a function with a result; after a failure the zeroed st gives mode 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(RpcPasteFile, PrivateAndNeverReplaced) {
  TempDir tmp;
  auto dir = tmp.path / "state" / "deep" / "pastes";
  // None of the three directories exists yet, so store_paste has to create the parents too.
  auto first = store_paste(dir, "1700", "a.png", "one");
  // The message is streamed only when the check fails, that is when error holds a value, so the
  // dereference is never reached on success.
  ASSERT_FALSE(first.error) << *first.error;
  EXPECT_EQ(first.path, dir / "1700-a.png");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(first.path), 0600u);
  // Same millisecond, same name: a new file beside the first.
  auto second = store_paste(dir, "1700", "a.png", "two");
  ASSERT_FALSE(second.error) << *second.error;
  // The counter goes between the stamp and the name, so the file keeps its ending.
  EXPECT_EQ(second.path, dir / "1700-1-a.png");
  EXPECT_EQ(read_file(first.path), "one");
  EXPECT_EQ(read_file(second.path), "two");
  // A link planted under the next name is neither followed nor replaced.
  auto target = tmp.path / "target";
  { std::ofstream(target) << "keep"; }
  // The link occupies the first name, just as a file would, and the paste moves on to "1701-1-b".
  std::filesystem::create_symlink(target, dir / "1701-b");
  auto third = store_paste(dir, "1701", "b", "evil");
  ASSERT_FALSE(third.error) << *third.error;
  EXPECT_EQ(third.path, dir / "1701-1-b");
  EXPECT_EQ(read_file(target), "keep");
  // An open pastes directory is closed to others again.
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  // The stored text is empty, yet a file must appear, and the mode of an existing directory is set
  // again on the way.
  ASSERT_FALSE(store_paste(dir, "1702", "c", "").error);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(read_file(dir / "1702-c"), "");
}

TEST(RpcPasteFile, PastesAsALinkOrFileFails) {
  TempDir tmp;
  auto elsewhere = tmp.path / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_symlink(elsewhere, tmp.path / "pastes");
  // A link to a directory is refused even though writing through it would work. The path is filled
  // in on failure too, so that a message can name the file.
  auto r = store_paste(tmp.path / "pastes", "1", "x", "data");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.path, tmp.path / "pastes" / "1-x");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  { std::ofstream(tmp.path / "file") << "f"; }
  // A plain file where the directory should be is also an error.
  EXPECT_TRUE(store_paste(tmp.path / "file", "1", "x", "data").error);
}

// ---- Notifications

tarn_proto::Notification note(std::string id, std::optional<std::string> ws, std::optional<std::string> sf,
                              bool read, std::uint64_t at = 1) {
  tarn_proto::Notification n;
  n.id = std::move(id);
  n.workspace = std::move(ws);
  n.surface = std::move(sf);
  n.read = read;
  n.created_at = at;
  return n;
}

// Two workspaces; surface:1 in workspace:1, surface:2 in workspace:2.
tree::SessionState two_workspaces() {
  tree::SessionState st("h");
  for (int i : {1, 2}) {
    tarn_proto::Workspace ws;
    ws.id = "workspace:" + std::to_string(i);
    tarn_proto::Pane pane;
    pane.id = "pane:" + std::to_string(i);
    tarn_proto::Surface sf;
    sf.id = "surface:" + std::to_string(i);
    pane.surfaces.push_back(sf);
    ws.panes.push_back(pane);
    ws.layout = tarn_proto::Layout{tarn_proto::layout::Pane{pane.id}};
    st.add_workspace(ws);
  }
  // "d" has a surface but no workspace, and "e" names a workspace that is not in the tree; they
  // show which rules look at the tree and which just compare ids.
  st.notifications = {
      note("a", "workspace:1", "surface:1", false), note("b", "workspace:1", std::nullopt, true),
      note("c", "workspace:2", "surface:2", false), note("d", std::nullopt, "surface:1", false),
      note("e", "workspace:9", std::nullopt, false),
  };
  return st;
}

TEST(RpcNotifySelector, FromParamsAndMatches) {
  auto st = two_workspaces();
  struct Case {
    const char* params;
    const char* flag;
    const char* matched;  // ids of the notifications it means
  };
  // The first usable param decides: id, then the flag, then workspace, then the caller's surface,
  // then the caller's workspace, and with none of them everything is meant. An unknown id matches
  // nothing rather than falling through to "all". The flag must be a real true, and "all_read"
  // picks read ones only. A surface narrows a workspace: "b" drops out because it has none.
  const Case cases[] = {
      {R"({})", "all", "abcde"},
      {R"(null)", "all_read", "abcde"},
      {R"({"id": "c"})", "all", "c"},
      {R"({"id": "zzz", "all": true})", "all", ""},
      {R"({"all": true, "workspace": "workspace:1"})", "all", "abcde"},
      {R"({"all": true, "workspace": "workspace:1"})", "all_read", "ab"},  // "all" is not this flag
      {R"({"all_read": true})", "all_read", "b"},
      {R"({"all_read": true})", "all", "abcde"},
      {R"({"all_read": "true"})", "all_read", "abcde"},
      {R"({"workspace": "workspace:1"})", "all", "ab"},
      {R"({"workspace": "workspace:1", "surface": "surface:1"})", "all", "a"},
      {R"({"surface": "surface:1"})", "all", "abcde"},  // a surface alone is not used
      {R"({"caller_surface": "surface:2"})", "all", "c"},
      {R"({"caller_surface": "surface:7", "caller_workspace": "workspace:1"})", "all", "ab"},
      {R"({"caller_workspace": "workspace:9"})", "all", "e"},  // gone, but still named
      {R"({"workspace": "workspace:2", "caller_surface": "surface:1"})", "all", "c"},
      {R"({"workspace": 5, "caller_workspace": "workspace:2"})", "all", "c"},
  };
  for (const auto& c : cases) {
    auto params = *tarn_proto::json::parse_value(c.params);
    auto sel = NotifySelector::from_params(st, params, c.flag);
    // The ids are single letters and the list is walked in order, so the joined string shows both
    // which ones matched and their order.
    std::string got;
    for (const auto& n : st.notifications)
      if (sel.matches(n)) got += n.id;
    EXPECT_EQ(got, c.matched) << c.params << " " << c.flag;
  }
}

TEST(RpcNotifySelector, RecountAndNewestUnread) {
  auto st = two_workspaces();
  // A stale count that must be replaced, not added to. Afterwards workspace:1 counts "a" but not
  // the read "b", workspace:2 counts "c", and "d" and "e" count nowhere.
  st.workspaces[0].unread_notifications = 40;
  recount_unread(st);
  EXPECT_EQ(st.workspaces[0].unread_notifications, 1u);
  EXPECT_EQ(st.workspaces[1].unread_notifications, 1u);

  // Largest time wins, the later of equal times; a closed workspace's and
  // an unplaced notification never.
  st.notifications = {note("old", "workspace:1", std::nullopt, false, 5), note("x", "workspace:2", std::nullopt, false, 9),
                      note("y", "workspace:1", std::nullopt, false, 9), note("r", "workspace:1", std::nullopt, true, 99),
                      note("gone", "workspace:9", std::nullopt, false, 50), note("free", std::nullopt, std::nullopt, false, 60)};
  // "r" at 99 is read, "free" at 60 has no workspace and "gone" at 50 names a closed one. That
  // leaves 5, 9 and 9, and "y" stands after "x". The result is a pointer, so it is used before the
  // list is replaced.
  const auto* n = newest_unread(st);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->id, "y");
  st.notifications = {note("gone", "workspace:9", std::nullopt, false, 50)};
  // Nothing eligible gives a null pointer, not the best of the excluded ones.
  EXPECT_EQ(newest_unread(st), nullptr);
}

}  // namespace
}  // namespace tarn_core::rpc

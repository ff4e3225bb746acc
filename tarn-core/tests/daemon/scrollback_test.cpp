// Scrollback capture: terminals with new output are saved, unchanged ones
// are not captured again, pending ones wait, and files of surfaces that
// left the tree are pruned.

#include "daemon/fixture.hpp"
#include "tarn_core/scrollback/scrollback.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace tarn_test;
using tarn_core::tree::SessionState;

TEST(DaemonScrollback, SavesChangedTerminalsAndPrunesTheRest) {
  DaemonFixture d;
  SessionState st("testhost");
  auto ids = add_terminals(st, d.server.dir().string(), {"one", "two"});
  d.save(st);
  auto stale = tarn_core::scrollback::path(d.state_dir, "surface:99");
  fs::create_directories(stale.parent_path());
  std::ofstream(stale) << "old\n";
  d.start();
  ASSERT_TRUE(eventually([&] {
    auto rs = d.inner->respawn.lock();
    return d.tagged_windows().size() == 2 && rs->pending.empty();
  }));
  auto pane = d.window_of(ids[0])->pane;
  d.server.tmux({"send-keys", "-t", pane, "-l", "echo CAPTURE-$((6*7))"});
  d.server.tmux({"send-keys", "-t", pane, "Enter"});
  ASSERT_TRUE(eventually([&] { return d.pane_text(pane).find("CAPTURE-42") != std::string::npos; }));

  auto saved = tarn_core::scrollback::path(d.state_dir, ids[0]);
  EXPECT_TRUE(eventually([&] {
    d.run(d.inner->capture_scrollback());
    return read_file(saved).find("CAPTURE-42") != std::string::npos;
  }));
  EXPECT_FALSE(fs::exists(stale));

  // Without new output or activity the file is left as it is.
  d.run(d.inner->capture_scrollback());  // takes in the latest activity values
  std::ofstream(saved) << "kept\n";
  {
    auto sb = d.inner->scrollback.lock();
    sb->dirty.clear();
  }
  d.run(d.inner->capture_scrollback());
  EXPECT_EQ(read_file(saved), "kept\n");

  // A terminal pending re-creation stays marked and is not captured: it is
  // queued unbound, as reconciliation leaves it, until its new window binds it.
  fs::remove(tarn_core::scrollback::path(d.state_dir, ids[1]));
  std::optional<tarn_core::tree::TermMeta> bound;
  {
    auto rs = d.inner->respawn.lock();
    rs->pending.insert(ids[1]);
  }
  d.tree([&](SessionState& t) { bound = t.remove_term(ids[1]); });
  ASSERT_TRUE(bound);
  d.inner->note_output(ids[1]);
  d.run(d.inner->capture_scrollback());
  EXPECT_FALSE(fs::exists(tarn_core::scrollback::path(d.state_dir, ids[1])));
  {
    auto sb = d.inner->scrollback.lock();
    EXPECT_TRUE(sb->dirty.contains(ids[1]));
    // A marked surface that is not a terminal of the tree is dropped.
    sb->dirty.insert("surface:77");
  }
  d.tree([&](SessionState& t) { t.set_term(ids[1], bound->window, bound->pane); });
  {
    auto rs = d.inner->respawn.lock();
    rs->pending.clear();
  }
  d.run(d.inner->capture_scrollback());
  EXPECT_TRUE(fs::exists(tarn_core::scrollback::path(d.state_dir, ids[1])));
  auto sb = d.inner->scrollback.lock();
  EXPECT_FALSE(sb->dirty.contains("surface:77"));
}

// A state file that cannot be read goes aside, and the scrollback of its
// terminals with it: the fresh tree's terminals neither prune nor reuse it.
TEST(DaemonScrollback, AnUnreadableStateKeepsItsScrollbackBesideIt) {
  DaemonFixture d;
  std::ofstream(d.state_dir / "state.json") << "{\"host\":";
  auto saved = tarn_core::scrollback::path(d.state_dir, "surface:1");
  fs::create_directories(saved.parent_path());
  std::ofstream(saved) << "saved output\n";
  d.start();
  d.run(d.inner->capture_scrollback());
  fs::path state_aside, scrollback_aside;
  for (const auto& e : fs::directory_iterator(d.state_dir)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("state.json.unreadable-")) state_aside = e.path();
    if (name.starts_with("scrollback.unreadable-")) scrollback_aside = e.path();
  }
  ASSERT_FALSE(state_aside.empty());
  ASSERT_FALSE(scrollback_aside.empty());
  // Both carry the same time, so they are easy to put back together.
  EXPECT_EQ(state_aside.filename().string().substr(std::string("state.json").size()),
            scrollback_aside.filename().string().substr(std::string("scrollback").size()));
  EXPECT_EQ(read_file(scrollback_aside / saved.filename()), "saved output\n");
  EXPECT_FALSE(fs::exists(saved));
}

// A link planted in place of the scrollback directory leads nowhere: the
// directory it points to is neither written, chmod-ed nor pruned.
TEST(DaemonScrollback, ALinkInPlaceOfTheDirectoryIsNotFollowed) {
  DaemonFixture d;
  SessionState st("testhost");
  auto ids = add_terminals(st, d.server.dir().string(), {"one"});
  d.save(st);
  d.start();
  ASSERT_TRUE(eventually([&] {
    auto rs = d.inner->respawn.lock();
    return d.tagged_windows().size() == 1 && rs->pending.empty();
  }));
  auto theirs = d.server.dir() / "theirs";
  fs::create_directories(theirs);
  fs::permissions(theirs, fs::perms(0755));
  std::ofstream(theirs / "surface_7.txt") << "theirs\n";
  auto dir = tarn_core::scrollback::dir(d.state_dir);
  fs::remove_all(dir);
  fs::create_symlink(theirs, dir);
  d.inner->note_output(ids[0]);
  d.run(d.inner->capture_scrollback());
  d.run(d.inner->forget_scrollback("surface:7"));
  EXPECT_EQ(read_file(theirs / "surface_7.txt"), "theirs\n");
  EXPECT_FALSE(fs::exists(theirs / tarn_core::scrollback::file_name(ids[0])));
  struct stat st_theirs {};
  ASSERT_EQ(::stat(theirs.c_str(), &st_theirs), 0);
  EXPECT_EQ(st_theirs.st_mode & 0777, 0755u);
}

}  // namespace

// Chromium's launch settings and the search for its executable, on made-up
// file trees.

#include "tarn_browser/chromium/config.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;
using tarn_browser::chromium::default_user_data_dir;
using tarn_browser::chromium::find_chromium;
using tarn_browser::chromium::playwright_revision;

// Regular files and directory listings, nothing else; remembers what was listed.
class FakeFiles final : public tarn_browser::chromium::FileProbe {
 public:
  // A path counts as a regular file only if its exact text is in this set; nothing is normalised.
  std::set<std::string> files;
  // Entry names by directory, in the order a listing returns them. That order matters where two
  // builds have equal revisions.
  std::map<std::string, std::vector<std::string>> dirs;
  // It is mutable because list() is const, and it lets a test prove that no directory was read.
  mutable std::vector<std::string> listed;

  bool is_regular_file(const fs::path& p) const override { return files.count(p.string()) > 0; }
  // The call is recorded before the lookup, so even an attempt on an unknown directory shows. Such
  // a directory lists as empty.
  std::vector<std::string> list(const fs::path& d) const override {
    listed.push_back(d.string());
    auto it = dirs.find(d.string());
    return it == dirs.end() ? std::vector<std::string>{} : it->second;
  }
};

const std::string kHome = "/home/u";
// Both roots are searched whatever the platform, and this one is listed first, as the case of
// equal revisions shows.
const std::string kMacRoot = kHome + "/Library/Caches/ms-playwright";
const std::string kLinuxRoot = kHome + "/.cache/ms-playwright";

// With google-chrome and chromium-browser both present, chromium-browser wins, and chromium wins
// over both once it is added. The Playwright build on offer is not considered, and the empty list
// at the end shows that a hit on a fixed path spares the directory reads.
TEST(FindChromium, FixedPathsComeFirstInTheirOrder) {
  FakeFiles f;
  f.files = {"/usr/bin/google-chrome", "/usr/bin/chromium-browser", kLinuxRoot + "/chromium-2000/chrome-linux/chrome"};
  f.dirs[kLinuxRoot] = {"chromium-2000"};
  EXPECT_EQ(find_chromium(f, kHome), fs::path("/usr/bin/chromium-browser"));
  f.files.insert("/usr/bin/chromium");
  EXPECT_EQ(find_chromium(f, kHome), fs::path("/usr/bin/chromium"));
  EXPECT_TRUE(f.listed.empty());
}

TEST(FindChromium, NewestPlaywrightBuildWinsWhateverItsRoot) {
  struct Case {
    const char* name;
    // The entry names found in the macOS and the Linux root.
    std::vector<std::string> mac, linux_entries;
    std::set<std::string> files;
    std::string want;
  };
  // Revisions are compared across both roots before a choice is made, so 1140 in the second root
  // beats 1097 in the first. A revision counts only if the build holds a known executable: without
  // one, 1140 gives way to 1097. A name such as chromium-abc has revision 0 and is still usable,
  // but only after numbered builds. When nothing is found the answer is /usr/bin/chromium,
  // although no such file exists in these rows.
  const std::vector<Case> cases = {
      {"newer build in the second root", {"chromium-1097"}, {"chromium-1140"},
       {kMacRoot + "/chromium-1097/chrome-linux/chrome", kLinuxRoot + "/chromium-1140/chrome-linux64/chrome"},
       kLinuxRoot + "/chromium-1140/chrome-linux64/chrome"},
      {"build without an executable is passed over", {"chromium-1097"}, {"chromium-1140"},
       {kMacRoot + "/chromium-1097/chrome-mac/Chromium.app/Contents/MacOS/Chromium"},
       kMacRoot + "/chromium-1097/chrome-mac/Chromium.app/Contents/MacOS/Chromium"},
      {"arm64 testing build wins inside one build", {}, {"chromium-5"},
       {kLinuxRoot + "/chromium-5/chrome-linux/chrome",
        kLinuxRoot + "/chromium-5/chrome-mac-arm64/Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing"},
       kLinuxRoot + "/chromium-5/chrome-mac-arm64/Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing"},
      {"revision 0 entries come after numbered ones", {"chromium-abc"}, {"chromium-3"},
       {kMacRoot + "/chromium-abc/chrome-linux/chrome", kLinuxRoot + "/chromium-3/chrome-linux/chrome"},
       kLinuxRoot + "/chromium-3/chrome-linux/chrome"},
      {"equal revisions keep listing order", {"chromium-abc"}, {"chromium-"},
       {kMacRoot + "/chromium-abc/chrome-linux/chrome", kLinuxRoot + "/chromium-/chrome-linux/chrome"},
       kMacRoot + "/chromium-abc/chrome-linux/chrome"},
      {"other prefixes are not builds", {"Chromium-1140", "chromium_headless_shell-1140"}, {},
       {kMacRoot + "/Chromium-1140/chrome-linux/chrome", kMacRoot + "/chromium_headless_shell-1140/chrome-linux/chrome"},
       "/usr/bin/chromium"},
      {"a name that is not UTF-8 is not a build", {"chromium-9\xff"}, {},
       {kMacRoot + "/chromium-9\xff/chrome-linux/chrome"}, "/usr/bin/chromium"},
      {"nothing anywhere", {}, {}, {}, "/usr/bin/chromium"},
  };
  for (const auto& c : cases) {
    FakeFiles f;
    f.dirs[kMacRoot] = c.mac;
    f.dirs[kLinuxRoot] = c.linux_entries;
    f.files = c.files;
    EXPECT_EQ(find_chromium(f, kHome).string(), c.want) << c.name;
  }
}

// An unset, empty or relative home would make the search depend on the working directory, so it is
// skipped and the fallback path is returned.
TEST(FindChromium, OnlyAnAbsoluteHomeIsSearched) {
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("relative/home")}) {
    FakeFiles f;
    // This is where an empty home would lead, and a build is waiting there to be found if the
    // search went ahead.
    f.dirs[".cache/ms-playwright"] = {"chromium-1"};
    f.files = {".cache/ms-playwright/chromium-1/chrome-linux/chrome",
               "relative/home/.cache/ms-playwright/chromium-1/chrome-linux/chrome"};
    EXPECT_EQ(find_chromium(f, home), fs::path("/usr/bin/chromium")) << home.value_or("(unset)");
    // The relative home has a file but no listing in the fake, so the result alone would not
    // reveal a search there. The recorded listings do.
    EXPECT_TRUE(f.listed.empty()) << home.value_or("(unset)");
  }
}

TEST(FindChromium, RealFileSystemFollowsLinksAndSkipsDanglingOnes) {
  // The process id keeps test processes that run at the same time apart, and the removal that
  // follows clears what an earlier run with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("tarn-find-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path build = dir / ".cache/ms-playwright/chromium-7/chrome-linux";
  fs::create_directories(build);
  // The target does not exist yet the link itself does, so a probe that looked only at the
  // directory entry would take it for an executable.
  fs::create_symlink(dir / "missing", build / "chrome");
  const auto& files = tarn_browser::chromium::real_files();
  // Whatever the machine has at the fixed paths wins; only look at the build.
  EXPECT_FALSE(files.is_regular_file(build / "chrome"));
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is linked.
  std::ofstream(dir / "real") << "#!/bin/sh\n";
  fs::remove(build / "chrome");
  fs::create_symlink(dir / "real", build / "chrome");
  EXPECT_TRUE(files.is_regular_file(build / "chrome"));
  // A listing gives bare entry names rather than paths; the revision is read from such a name.
  EXPECT_EQ(files.list(dir / ".cache/ms-playwright"), std::vector<std::string>{"chromium-7"});
  // A directory that does not exist lists as empty instead of raising an error, so a missing root
  // needs no check of its own.
  EXPECT_TRUE(files.list(dir / "nowhere").empty());
  fs::remove_all(dir);
}

// The prefix is stripped as often as it repeats, then one plus sign is allowed, and the rest must
// be digits that fit 32 bits. So chromium-chromium-12 gives 12, and 4294967295 is kept while
// 4294967296 gives 0. Zero also stands for a name that holds no number, such as chromium-12a or
// chromium--5.
TEST(PlaywrightRevision, ReadsTheNumberAfterEveryPrefix) {
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"chromium-1140", 1140},     {"chromium-+12", 12},           {"chromium-chromium-12", 12},
      {"chromium-", 0},            {"chromium-abc", 0},            {"chromium-12a", 0},
      {"chromium-4294967295", 4294967295u}, {"chromium-4294967296", 0}, {"chromium-+", 0},
      {"chromium--", 0},           {"chromium--5", 0},             {"chromium-++5", 0},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(playwright_revision(name), want) << name;
}

TEST(BrowserConfig, DefaultsAndProfileDirectory) {
  EXPECT_EQ(default_user_data_dir(std::string("/home/u")), fs::path("/home/u/.local/state/tarn/chromium"));
  // An unset home falls back to /tmp, while an empty one is taken as it is and gives a relative
  // path.
  EXPECT_EQ(default_user_data_dir(std::nullopt), fs::path("/tmp/.local/state/tarn/chromium"));
  EXPECT_EQ(default_user_data_dir(std::string("")), fs::path(".local/state/tarn/chromium"));
  const auto c = tarn_browser::chromium::BrowserConfig::defaults();
  EXPECT_TRUE(c.extra_args.empty());
  EXPECT_EQ(c.window_width, 1280u);
  EXPECT_EQ(c.window_height, 800u);
  EXPECT_TRUE(c.headless);
  // Which path is found depends on the machine, so the test asks only that there is one.
  EXPECT_FALSE(c.chromium_path.empty());
}

}  // namespace

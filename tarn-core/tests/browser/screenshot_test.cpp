// Screenshot answers and files: the image written whole through a new file
// and a rename, and nothing but a regular file ever replaced.

#include "tarn_core/app_browser/methods.hpp"
#include "tarn_core/browser/screenshot.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app_browser/fake_steps.hpp"
#include "file_util.hpp"

using namespace tarn_core::browser;
using namespace tarn_test;
namespace fs = std::filesystem;
using tarn_core::async::Runtime;

namespace {

// Exercises screenshot_result, which returns the base64 text when there is no path and otherwise
// decodes it and writes the file. Most tests call it through shot and then look at three things:
// the answer or error text, the bytes on disk, and the names left in a temporary directory. That
// last check shows that neither success nor failure leaves a working file behind. The final test
// goes through the browser.screenshot method with a fake host.
constexpr std::string_view kPngBase64 = "iVBORw0KGgo=";  // the PNG signature
const std::string kPng("\x89PNG\r\n\x1a\n", 8);

// Sorted because a directory is listed in no fixed order; the whole listing is returned so that a
// stray file fails the comparison.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string shot(Runtime& rt, std::string path, std::string data = std::string(kPngBase64)) {
  // Waits for the write to finish, so a test can look at the disk straight afterwards.
  return outcome(rt.block_on(screenshot_result(std::move(data), std::move(path))));
}

TEST(ScreenshotResult, AnyValidFileNameCanBeWritten) {
  Runtime rt(2);
  TempDir dir;
  // Up to the 255 bytes a name may have; a relative path too.
  for (std::size_t length : {std::size_t{1}, std::size_t{200}, std::size_t{235}, std::size_t{255}}) {
    const std::string path = (dir / std::string(length, 'n')).string();
    EXPECT_EQ(shot(rt, path), R"({"path":")" + path + R"("})") << length;
    EXPECT_EQ(read_file(path), kPng) << length;
    // Removed so that the check after the loop sees only what the writes themselves left over.
    fs::remove(path);
  }
  EXPECT_TRUE(names_in(dir.path).empty());
}

TEST(ScreenshotResult, WithoutAPathTheTextAsGiven) {
  Runtime rt(2);
  // Without a path the text is not decoded, so even invalid base64 comes back unchanged.
  EXPECT_EQ(outcome(rt.block_on(screenshot_result("not even base64", std::nullopt))),
            R"({"png_base64":"not even base64"})");
}

TEST(ScreenshotResult, WritesANewFileOrReplacesARegularOne) {
  Runtime rt(2);
  TempDir dir;
  const std::string path = (dir / "shot.png").string();
  EXPECT_EQ(shot(rt, path), R"({"path":")" + path + R"("})");
  EXPECT_EQ(read_file(path), kPng);
  // A new file can be read and written by its owner only.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  {
    // The inner block closes the stream, so the old text is on disk before the next shot replaces
    // it.
    std::ofstream(path) << "an older and much longer file";
  }
  EXPECT_EQ(shot(rt, path, "AAE="), R"({"path":")" + path + R"("})");
  // The length is given because the first byte is NUL, which would otherwise end the string. Two
  // bytes over a longer file also show that no old text remains.
  EXPECT_EQ(read_file(path), std::string("\x00\x01", 2));
  // Empty image text is valid and gives an empty file.
  EXPECT_EQ(shot(rt, path, ""), R"({"path":")" + path + R"("})");
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"shot.png"});
}

TEST(ScreenshotResult, RefusesWhatIsNotARegularFile) {
  Runtime rt(2);
  TempDir dir;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string target = (dir / "target").string();
  {
    std::ofstream(target) << "keep";
  }
  const std::string link = (dir / "link").string();
  fs::create_symlink(target, link);
  const std::string sub = (dir / "sub").string();
  fs::create_directory(sub);

  // A FIFO would block the writing thread until a reader came.
  EXPECT_EQ(shot(rt, fifo), "internal: write " + fifo + ": not a regular file");
  EXPECT_TRUE(fs::is_fifo(fifo));
  // The link itself is judged, not the file it points to, so both the link and its target must
  // stay as they were.
  EXPECT_EQ(shot(rt, link), "internal: write " + link + ": not a regular file");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_EQ(shot(rt, sub), "internal: write " + sub + ": Is a directory");
  EXPECT_EQ(shot(rt, sub + "/"), "internal: write " + sub + "/: Is a directory");
  // A rename over a device would replace the device itself, so it has to be refused as well.
  EXPECT_EQ(shot(rt, "/dev/null"), "internal: write /dev/null: not a regular file");
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"fifo", "link", "sub", "target"}));
  EXPECT_TRUE(fs::is_empty(sub));
}

TEST(ScreenshotResult, WriteErrorsNameThePath) {
  Runtime rt(2);
  TempDir dir;
  const std::string missing = (dir / "no" / "such" / "shot.png").string();
  EXPECT_EQ(shot(rt, missing), "internal: write " + missing + ": No such file or directory");
  const std::string file = (dir / "file").string();
  {
    std::ofstream(file) << "x";
  }
  EXPECT_EQ(shot(rt, file + "/shot.png"), "internal: write " + file + "/shot.png: Not a directory");
  EXPECT_EQ(shot(rt, ""), "internal: write : No such file or directory");
  std::vector<std::string> left{"file"};
  if (::geteuid() != 0) {  // root writes anywhere
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    // Read and execute without write: the directory can be entered and listed, but no file can be
    // created in it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(shot(rt, (locked / "a.png").string()),
              "internal: write " + (locked / "a.png").string() + ": Permission denied");
    EXPECT_TRUE(fs::is_empty(locked));
    left.push_back("locked");
  }
  EXPECT_EQ(names_in(dir.path), left);
}

TEST(ScreenshotResult, BadBase64WritesNothing) {
  Runtime rt(2);
  TempDir dir;
  const std::string path = (dir / "shot.png").string();
  // The length is checked first and counts every character, spaces and line breaks too: "iVBO
  // Rw0K" is 9. Offsets start at 0. The last character before padding must leave its unused bits
  // zero: in "Zh==" the h is 33, binary 100001, and its low four bits are not all zero, so offset
  // 1 is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"iVB", "invalid length 3: not a multiple of 4"},
      {"iVBORw0KGgo", "invalid length 11: not a multiple of 4"},
      {"iVBO Rw0K", "invalid length 9: not a multiple of 4"},
      {"iVBORw0K\nGgo=", "invalid length 13: not a multiple of 4"},
      {"iV=ORw0K", "invalid character at offset 2"},
      {"iVBORw-_", "invalid character at offset 6"},
      {"iVBORw0KGgp=", "invalid last character at offset 10"},
      {"Zh==", "invalid last character at offset 1"},
  };
  for (const auto& [data, why] : cases) EXPECT_EQ(shot(rt, path, data), "internal: bad screenshot: " + why) << data;
  // The Chromium methods word it their own way.
  EXPECT_EQ(outcome(rt.block_on(screenshot_result("iVB", path, "bad screenshot base64"))),
            "internal: bad screenshot base64: invalid length 3: not a multiple of 4");
  // Decoding comes before any file is made, so bad text leaves nothing in the directory.
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(ScreenshotResult, ThroughTheBrowserMethod) {
  Runtime rt(2);
  TempDir dir;
  const std::string path = (dir / "page.png").string();
  // The fake host has one canned answer, the image under the key `png_base64`.
  FakeSteps host({Json::object({{"png_base64", kPngBase64}})});
  auto r = rt.block_on(tarn_core::app_browser::handle_rpc(host, "surface:1", "browser.screenshot", Json::object({{"path", path}})));
  EXPECT_EQ(outcome(r), R"({"path":")" + path + R"("})");
  EXPECT_EQ(read_file(path), kPng);
  // Writing the file takes no further step of the host: the one screenshot is all it was asked
  // for.
  EXPECT_EQ(host.ops(), std::vector<std::string>{"screenshot"});
}

}  // namespace

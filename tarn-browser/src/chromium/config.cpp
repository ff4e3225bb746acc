/*
 * Picks the Chromium executable to run and the user data directory to give it. find_chromium tries
 * the fixed system paths, then the Playwright builds under the home directory from the highest
 * revision down, and ends with a fallback path it does not check again. It sees the disk only
 * through the FileProbe it is handed; BrowserConfig::defaults passes the real one.
 */
#include "tarn_browser/chromium/config.hpp"

#include "tarn_core/text/text.hpp"
#include "tarn_proto/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

namespace tarn_browser::chromium {

namespace fs = std::filesystem;

namespace {

// Order is priority: the first that is a regular file wins, ahead of any Playwright build.
constexpr std::array<std::string_view, 6> kSystemPaths = {
    "/usr/bin/chromium",
    "/usr/bin/chromium-browser",
    "/usr/bin/google-chrome",
    "/usr/bin/google-chrome-stable",
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "/Applications/Chromium.app/Contents/MacOS/Chromium",
};

// Under HOME, in this order.
constexpr std::array<std::string_view, 2> kPlaywrightRoots = {
    "Library/Caches/ms-playwright",
    ".cache/ms-playwright",
};

// Inside one Playwright build, in this order.
constexpr std::array<std::string_view, 4> kPlaywrightExecutables = {
    "chrome-mac-arm64/Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing",
    "chrome-mac/Chromium.app/Contents/MacOS/Chromium",
    "chrome-linux/chrome",
    "chrome-linux64/chrome",
};

constexpr std::string_view kBuildPrefix = "chromium-";
constexpr std::string_view kFallback = "/usr/bin/chromium";

// File system errors are not thrown from the queries: an unreadable path is no regular file, and a
// missing directory lists as empty.
class RealFiles final : public FileProbe {
 public:
  bool is_regular_file(const fs::path& path) const override {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
  }
  std::vector<std::string> list(const fs::path& dir) const override {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A failed step ends the loop and keeps the names gathered so far.
    for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    return names;
  }
};

struct Build {
  fs::path dir;
  std::uint32_t revision;
};

}  // namespace

const FileProbe& real_files() {
  static const RealFiles files;
  return files;
}

std::optional<std::string> home_text() { return tarn_core::text::env_text("HOME"); }

fs::path default_user_data_dir(const std::optional<std::string>& home) {
  const fs::path base = home ? fs::path(*home) : fs::path("/tmp");
  return base / ".local/state/tarn/chromium";
}

fs::path user_data_dir_for(const std::optional<fs::path>& chosen_state_dir, const std::optional<std::string>& home) {
  // An empty path counts as no choice.
  if (!chosen_state_dir || chosen_state_dir->empty()) return default_user_data_dir(home);
  std::error_code ec;
  // Pins a relative choice to the current directory: "state" chosen in /srv gives
  // /srv/state/chromium. If that fails, the path is used as given.
  fs::path dir = fs::absolute(*chosen_state_dir, ec);
  if (ec) dir = *chosen_state_dir;
  return dir / "chromium";
}

// "chromium-1148" gives 1148. "chromium-1148-beta", a bare prefix or a number too big for 32 bits
// gives 0, which sorts last but is still tried.
std::uint32_t playwright_revision(std::string_view name) {
  while (name.starts_with(kBuildPrefix)) name.remove_prefix(kBuildPrefix.size());
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return 0;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size()) return 0;
  return value;
}

fs::path find_chromium(const FileProbe& files, const std::optional<std::string>& home) {
  for (std::string_view p : kSystemPaths)
    if (files.is_regular_file(p)) return fs::path(p);
  // A relative home would make the search depend on the working directory.
  if (!home || home->empty() || !fs::path(*home).is_absolute()) return fs::path(kFallback);

  std::vector<Build> builds;
  for (std::string_view root : kPlaywrightRoots) {
    const fs::path dir = fs::path(*home) / root;
    for (const std::string& name : files.list(dir)) {
      if (!name.starts_with(kBuildPrefix) || !tarn_proto::utf8::is_valid(name)) continue;
      builds.push_back({dir / name, playwright_revision(name)});
    }
  }
  // Builds of both roots compete together, so a higher revision in the second beats a lower one in
  // the first. Equal revisions keep the order they were found in.
  std::stable_sort(builds.begin(), builds.end(),
                   [](const Build& a, const Build& b) { return a.revision > b.revision; });
  // A build holding none of the known executables is passed over for the next one down.
  for (const Build& build : builds)
    for (std::string_view exe : kPlaywrightExecutables)
      if (auto path = build.dir / exe; files.is_regular_file(path)) return path;
  return fs::path(kFallback);
}

BrowserConfig BrowserConfig::defaults() {
  BrowserConfig c;
  c.chromium_path = find_chromium(real_files(), home_text());
  c.user_data_dir = default_user_data_dir(home_text());
  return c;
}

}  // namespace tarn_browser::chromium

#pragma once
// Chromium's launch settings and the search for its executable.
//
//   auto config = BrowserConfig::defaults();   // searched executable, profile under HOME
//   config.chromium_path = "/opt/chromium";    // what --chromium-path does
//
// The search looks only through a FileProbe, so its tables can be tried on
// made-up trees; `real_files()` is the file system itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_browser::chromium {

struct BrowserConfig {
  std::filesystem::path chromium_path;   // the executable
  std::filesystem::path user_data_dir;   // Chromium's profile directory
  std::vector<std::string> extra_args;   // after the fixed arguments, before the first page
  std::uint32_t window_width = 1280;
  std::uint32_t window_height = 800;
  bool headless = true;

  // The searched executable, the profile ".local/state/tarn/chromium" under
  // HOME, no extra arguments, 1280 x 800, headless. Runs the whole search on
  // every call; never fails.
  static BrowserConfig defaults();
};

class FileProbe {
 public:
  virtual ~FileProbe() = default;
  // A regular file, symbolic links followed; execute permission plays no part.
  virtual bool is_regular_file(const std::filesystem::path& path) const = 0;
  // The entry names of a directory in the order the listing yields them;
  // empty when it cannot be listed. Names are the raw bytes.
  virtual std::vector<std::string> list(const std::filesystem::path& dir) const = 0;
};

const FileProbe& real_files();

// HOME when it is set and valid UTF-8 (an empty value counts as set).
std::optional<std::string> home_text();

// The profile directory for a HOME as home_text() gives it: HOME joined with
// ".local/state/tarn/chromium", or the same under "/tmp" without a HOME.
std::filesystem::path default_user_data_dir(const std::optional<std::string>& home);

// The profile directory of a daemon: "chromium" in the state directory
// chosen for it (--state-dir, TARN_STATE_DIR), made absolute, so that
// daemons with state directories of their own never share a profile (which
// Chromium locks); without one chosen, default_user_data_dir.
std::filesystem::path user_data_dir_for(const std::optional<std::filesystem::path>& chosen_state_dir,
                                        const std::optional<std::string>& home);

// The first regular file among the fixed system paths; else the newest
// Playwright build under an absolute HOME holding one of the known
// executables; else "/usr/bin/chromium". An empty or relative HOME is not
// searched: its caches would be looked for in the working directory.
std::filesystem::path find_chromium(const FileProbe& files, const std::optional<std::string>& home);

// The build number in a Playwright cache entry name: the rest after every
// leading "chromium-", read as an unsigned 32-bit decimal with at most one
// leading "+"; 0 for anything else.
std::uint32_t playwright_revision(std::string_view name);

}  // namespace tarn_browser::chromium

/*
 * Hands tests small programs that take the place of browsers, and reads back what is left on disk.
 * A test picks a mode and a directory, and both go onto the program's command line, either
 * directly or baked into a generated script. Results come back through plain text files in that
 * directory, received and pids, where a file that cannot be opened reads as an empty list.
 */
#include "tarn_test/stand_in.hpp"

#include <stdlib.h>

#include "tarn_test/processes.hpp"

#include <fstream>

namespace tarn_test {

std::filesystem::path stand_in_chromium() { return std::filesystem::path(TARN_TEST_PROGRAMS) / "tarn-stand-in-chromium"; }

std::vector<std::string> stand_in_args(const std::string& mode, const std::filesystem::path& dir) {
  return {"--stand-in=" + mode, "--stand-in-dir=" + dir.string()};
}

std::filesystem::path stand_in_webkit_program() {
  return std::filesystem::path(TARN_TEST_PROGRAMS) / "tarn-stand-in-webkit";
}

std::filesystem::path stand_in_webkit(const std::filesystem::path& dir, const std::string& mode,
                                      const std::vector<std::string>& flags) {
  const auto script = dir / "tarn-webkit";
  {
    // The inner block closes the stream before the script is made executable, so it is complete
    // and no longer open for writing when run.
    std::ofstream out(script);
    // Single quotes keep spaces in paths literal, and exec lets the program keep the shell's pid.
    out << "#!/bin/sh\nexec '" << stand_in_webkit_program().string() << "' '--mode=" << mode << "' '--dir="
        << dir.string() << "'";
    for (const auto& f : flags) out << " '" << f << "'";
    out << "\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

std::vector<std::string> stand_in_received(const std::filesystem::path& dir) {
  std::vector<std::string> lines;
  std::ifstream in(dir / "received");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<pid_t> stand_in_pids(const std::filesystem::path& dir) {
  std::vector<pid_t> pids;
  std::ifstream in(dir / "pids");
  for (long p; in >> p;) pids.push_back(static_cast<pid_t>(p));
  return pids;
}

StandInDir::StandInDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-webkit-XXXXXX").string();
  if (::mkdtemp(tmpl.data())) path = tmpl;
}

StandInDir::~StandInDir() {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

pid_t StandInDir::newest() const {
  auto p = pids();
  return p.empty() ? -1 : p.back();
}

// The limit applies to each pid in turn, so three stubborn groups could take up to three limits if
// each ends just in time.
bool StandInDir::all_gone(std::chrono::milliseconds limit) const {
  for (pid_t pid : pids())
    if (!eventually([&] { return !group_running(pid); }, limit)) return false;
  return true;
}

}  // namespace tarn_test

// The stand-in kelp command line (and stand-in Claude); described in
// tarn_test/stand_in_import.hpp.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Tested before the environment and the call log, so this role needs no directory and leaves no
  // entry in `calls`. It runs until a signal ends it, such as the SIGTERM close-workspace sends.
  if (!args.empty() && args[0] == "claude") {
    for (;;) ::pause();
  }
  const char* d = std::getenv("TARN_STAND_IN_KELP_DIR");
  if (!d) return fail("stand-in kelp: TARN_STAND_IN_KELP_DIR is not set");
  const fs::path dir(d);
  {
    // One JSON array per line keeps arguments with spaces or line feeds apart. KELP_QUIET=1 with
    // `sidebar-state --workspace w1` gives ["KELP_QUIET=1","sidebar-state","--workspace","w1"].
    nlohmann::json call = nlohmann::json::array();
    if (const char* q = std::getenv("KELP_QUIET")) call.push_back(std::string("KELP_QUIET=") + q);
    for (const auto& a : args) call.push_back(a);
    std::ofstream(dir / "calls", std::ios::app) << call.dump() << "\n";
  }
  // Kinds of trouble, for every command.
  if (fs::exists(dir / "hang")) {
    // It and a child of its own, in its group, never end.
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    // Only the parent gets here: its own id comes first, the child's second.
    std::ofstream(dir / "hang-pids") << ::getpid() << "\n" << child << "\n";
    for (;;) ::pause();
  }
  if (fs::exists(dir / "fail-quietly")) return 3;
  if (fs::exists(dir / "flood-stderr")) {
    const std::string mib(1 << 20, 'x');
    // The file holds a count of MiB: 3 writes 3 MiB of x before the reason, whose leading line
    // feed puts it on a line of its own.
    for (int i = std::stoi(slurp(dir / "flood-stderr")); i > 0; --i) std::fwrite(mib.data(), 1, mib.size(), stderr);
    return fail("\nthe reason comes last");
  }
  if (args.size() == 4 && args[0] == "restore-session" && args[1] == "--export" && args[3] == "--force") {
    if (fs::exists(dir / "export-fails")) return fail("no session to export");
    // Who could reach the file we are asked to write, for the caller's test.
    struct stat st{};
    // lstat does not follow a symbolic link, so a linked parent is recorded without " dir". A
    // directory of mode 0700 gives "700 dir".
    if (::lstat(fs::path(args[2]).parent_path().c_str(), &st) == 0)
      std::ofstream(dir / "export-dir-mode") << std::oct << (st.st_mode & 07777) << (S_ISDIR(st.st_mode) ? " dir" : "");
    std::ofstream(args[2], std::ios::binary) << slurp(dir / "export.json");
    return 0;
  }
  if (args.size() == 3 && args[0] == "sidebar-state" && args[1] == "--workspace") {
    const fs::path state = dir / ("sidebar-" + args[2]);
    std::string text = fs::exists(state) ? slurp(state) : "claude_code=idle\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (args.size() == 4 && args[0] == "close-workspace" && args[1] == "--workspace" && args[3] == "--force") {
    // Refused before any signal is sent, so the workspace's processes keep running.
    if (fs::exists(dir / ("refuse-close-" + args[2]))) return fail("workspace is pinned");
    // With no pid file the loop has nothing to read and the close still succeeds.
    std::ifstream pids(dir / ("claude-" + args[2] + ".pids"));
    for (long pid; pids >> pid;) ::kill(static_cast<pid_t>(pid), SIGTERM);
    return 0;
  }
  return fail("stand-in kelp: unexpected arguments");
}

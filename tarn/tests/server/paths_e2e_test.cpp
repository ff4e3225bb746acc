// A daemon started with relative paths serves at the files they name from
// the folder it started in, and hands out those files by absolute names:
// its terminals start in other folders, and the commands and agent hooks
// run there must reach the daemon that owns them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_util.hpp"
#include "tarn_test/processes.hpp"

namespace relative_paths_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using tarn::e2e::contains;
using tarn::e2e::Outcome;
using tarn::e2e::Server;
using tarn::e2e::Where;

struct PathCase {
  std::string name;
  std::vector<std::string> server_args;
  std::vector<std::string> env;  // over the daemon's own
  fs::path socket;               // under the folder it starts in
  fs::path state_dir;            // the same
};

TEST(RelativePaths, TerminalsInOtherFoldersReachTheirDaemon) {
  const std::vector<PathCase> cases = {
      {"--state-dir", {"--no-browser", "--state-dir", "rel/st"}, {}, "rel/st/tarn.sock", "rel/st"},
      {"--socket", {"--no-browser", "--socket", "./ctl.sock", "--state-dir", "./st/"}, {}, "ctl.sock", "st"},
      {"TARN_STATE_DIR", {"--no-browser"}, {"TARN_STATE_DIR=st2"}, "st2/tarn.sock", "st2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s(c.server_args, true, Where{"start", c.env});
    ASSERT_TRUE(s.ready()) << s.log();
    const fs::path started_in = s.dir() / "start";
    const std::string socket = (started_in / c.socket).string();
    EXPECT_TRUE(contains(s.log(), "zezov ready socket=" + socket + " ")) << s.log();

    // A terminal in a folder of its own, then a command from yet another.
    const fs::path elsewhere = s.dir() / "elsewhere";
    fs::create_directories(elsewhere);
    const Outcome made = s.tarn({"--socket", socket, "new-workspace", "--name", "w", "--cwd", elsewhere.string()});
    ASSERT_EQ(made.status, 0) << made.err << s.log();
    const auto at = made.out.rfind("surface:");
    ASSERT_NE(at, std::string::npos) << made.out;
    const std::string surface = made.out.substr(at, made.out.find_first_not_of("0123456789", at + 8) - at);
    const fs::path out = s.dir() / "in-terminal.out";
    const std::string typed = "cd / && printf '%s\\n' \"$TARN_SOCKET\" > " + out.string() + ".tmp && " TARN_EXE
                              " ping >> " + out.string() + ".tmp 2>&1; mv " + out.string() + ".tmp " + out.string() +
                              "\n";
    const Outcome sent = s.tarn({"--socket", socket, "send", "--paste", "--surface", surface, typed});
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(tarn_test::eventually([&] { return fs::exists(out); }, 60s)) << s.log();
    const auto lines = tarn::e2e::lines(tarn::e2e::slurp(out));
    ASSERT_GE(lines.size(), 2u) << tarn::e2e::slurp(out);
    EXPECT_EQ(lines[0], socket);
    EXPECT_EQ(lines[1], "PONG");
    fs::remove(out);

    // A file handed over is named where any folder finds it.
    const Outcome put = s.tarn({"--socket", socket, "rpc", "file.put", R"({"name":"x.txt","data":"aGk="})"});
    ASSERT_EQ(put.status, 0) << put.err;
    const Json answer = Json::parse(put.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << put.out;
    const fs::path stored = answer.value("path", "");
    EXPECT_EQ(stored.parent_path(), started_in / c.state_dir / "pastes");
    EXPECT_EQ(tarn::e2e::slurp(stored), "hi");
  }
}

}  // namespace relative_paths_e2e

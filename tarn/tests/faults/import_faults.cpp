// `tarn import-kelp --from` with hostile exports against a real daemon:
// huge, endless, deeply nested, of the wrong types, with hostile names and
// hosts. Nothing is created, nothing is run, and each ends with a clear
// answer.

#include "e2e_util.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tarn::e2e::Server;

Json pane(std::vector<std::string> ids) { return {{"type", "pane"}, {"pane", {{"panelIds", ids}}}}; }

Json one_tab(const std::string& id, const std::string& title, Json extra = Json::object()) {
  Json w = {{"workspaceId", id},
            {"customTitle", title},
            {"layout", pane({id + "-p"})},
            {"panels", Json::array({{{"id", id + "-p"}, {"type", "terminal"}}})}};
  w.update(extra);
  return w;
}

Json kelp_export(Json workspaces, Json groups = Json::array()) {
  return {{"windows", Json::array({{{"tabManager", {{"workspaces", workspaces}, {"workspaceGroups", groups}}}}})}};
}

struct Case {
  std::string name;
  std::string text;    // the export file ("" with `path` for a device)
  std::string path;    // read this instead of a written file
  int status;
  std::string out;     // exact standard output
  std::string err;     // a part of standard error
};

TEST(ImportFaults, HostileExportsCreateNothingAndSaySo) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  const fs::path planted = s.dir() / "planted";
  const std::string run_it = "touch " + planted.string();
  const std::string title = "evil\x1b]0;pwned\x07\nsecond line";
  const std::string shown = "evil\\u{1b}]0;pwned\\u{7}\\nsecond line";


  const std::vector<Case> cases = {
      {"huge", R"({"windows":[],"pad":")" + std::string(80u << 20, 'x') + R"("})", "", 1, "",
       "larger than 64 MiB; not a kelp session export"},
      {"endless", "", "/dev/zero", 1, "", "reading /dev/zero: larger than 64 MiB; not a kelp session export"},
      {"deep", std::string(1'000'000, '[') + std::string(1'000'000, ']'), "", 1, "", "tarn: reading the kelp export"},
      {"not json", "\xff\xfe{\"windows\":", "", 1, "", "tarn: reading the kelp export"},
      {"wrong types", kelp_export(Json::array({Json{{"workspaceId", 5}, {"layout", pane({"a"})}},
                                               Json{{"workspaceId", "w"}, {"layout", "pane"}},
                                               Json{{"workspaceId", "w"}, {"layout", pane({"a"})}, {"panels", {{"a", 1}}}},
                                               Json{{"workspaceId", "w"},
                                                    {"layout", {{"type", "split"}, {"split", {{"first", 1}}}}},
                                                    {"panels", Json::array({{{"id", 3}, {"type", "terminal"}}})}}}),
                                  Json::array({{{"anchorWorkspaceId", 1}, {"name", Json::array()}}}))
                          .dump(),
       "", 0, "\n0 moved, 0 copied, 0 skipped\n", ""},
      {"hostile hosts",
       kelp_export(Json::array({one_tab("a", title, {{"remote", {{"destination", "-oProxyCommand=" + run_it}}}}),
                                one_tab("b", "b", {{"remote", {{"destination", "x\n-oProxyCommand=" + run_it}}}}),
                                one_tab("c", "c", {{"remote", {{"destination", "h " + run_it}}}}),
                                one_tab("d", "d", {{"remote", {{"destination", ""}}}})}))
           .dump(),
       "", 0,
       "skipped  " + shown + " on -oProxyCommand=" + run_it + "  \n" +
           "         not reaching this host over ssh: the host \"-oProxyCommand=" + run_it +
           "\" begins with \"-\"\n"
           "skipped  b on x\\n-oProxyCommand=" + run_it + "  \n" +
           "         not reaching this host over ssh: the host \"x\\n-oProxyCommand=" + run_it +
           "\" holds white space or control characters\n"
           "skipped  c on h " + run_it + "  \n" +
           "         not reaching this host over ssh: the host \"h " + run_it +
           "\" holds white space or control characters\n"
           "skipped  d on   \n"
           "         not reaching this host over ssh: the host is empty\n"
           "\n0 moved, 0 copied, 4 skipped\n",
       ""},
      {"hostile names without tabs",
       kelp_export(Json::array({Json{{"workspaceId", "../../x"},
                                     {"customTitle", title},
                                     {"layout", pane({"p", "../../q"})},
                                     {"panels", Json::array({{{"id", "p"}, {"type", "markdown\n"}},
                                                             {{"id", "../../q"}, {"type", "Terminal"}}})}}}),
                   Json::array({{{"anchorWorkspaceId", "../../x"}, {"name", title}}}))
           .dump(),
       "", 0, "\n0 moved, 0 copied, 0 skipped\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path;
    if (path.empty()) {
      path = (s.dir() / "export.json").string();
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    }
    tarn::e2e::Outcome r = s.tarn({"import-kelp", "--from", path});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    tarn::e2e::Outcome listed = s.tarn({"--json", "rpc", "workspace.list"});
    EXPECT_EQ(Json::parse(listed.out, nullptr, false), Json::parse(R"({"workspaces": []})")) << listed.out;
    EXPECT_FALSE(fs::exists(planted)) << "the export ran a command";
  }
  EXPECT_EQ(s.tarn({"ping"}).status, 0);
}

}  // namespace

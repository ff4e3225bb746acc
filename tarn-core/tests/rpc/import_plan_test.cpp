// What an import will create, decided from its description alone: the
// nested requests in their order, the placeholder, the selection, the focus
// and the agents. No daemon, no tmux.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn_core/rpc/import.hpp"
#include "tarn_proto/codec.hpp"
#include "tarn_proto/json.hpp"

namespace {

using tarn_core::rpc::ImportPlan;
using tarn_core::rpc::ImportStep;

// One step as "make pane tab params", the tab "-" for the placeholder.
std::string step_line(const ImportStep& s) {
  const char* make = s.make == ImportStep::Make::workspace ? "workspace" : s.make == ImportStep::Make::pane ? "pane" : "tab";
  return std::string(make) + " " + std::to_string(s.leaf) + " " + (s.tab ? std::to_string(*s.tab) : "-") + " " +
         s.params.dump();
}

ImportPlan plan_of(const std::string& description) {
  auto ws = tarn_proto::from_value<tarn_proto::kelp::ImportWorkspace>(nlohmann::json::parse(description));
  EXPECT_TRUE(ws) << description;
  if (!ws) return {};
  auto plan = tarn_core::rpc::plan_import(std::move(*ws));
  EXPECT_TRUE(plan) << (plan ? "" : plan.error());
  return plan ? std::move(*plan) : ImportPlan{};
}

std::string pane(const std::string& tabs, const std::string& extra = "") {
  return R"({"type":"pane","tabs":[)" + tabs + "]" + extra + "}";
}
std::string split(const std::string& a, const std::string& b) {
  return R"({"type":"split","direction":"horizontal","ratio":0.5,"first":)" + a + R"(,"second":)" + b + "}";
}

struct PlanCase {
  std::string name;
  std::string description;
  std::vector<std::string> steps;
  bool placeholder = false;
  std::vector<std::uint64_t> selected;
  std::size_t focused = 0;
  std::vector<std::string> agents;  // "pane tab session command"
};

TEST(ImportPlan, DecidesEveryRequestBeforeAnyRuns) {
  const std::string term = R"({"type":"terminal"})";
  const std::string page = R"({"type":"browser","url":"http://127.0.0.1:9/a","title":"never passed on"})";
  const std::vector<PlanCase> cases = {
      {"one terminal: only the workspace",
       R"({"title":"api","folder":"Work","layout":)" +
           pane(R"({"type":"terminal","cwd":"/tmp","command":"make watch"})") + "}",
       {R"(workspace 0 0 {"command":"make watch","cwd":"/tmp","name":"api"})"},
       false,
       {0},
       0,
       {}},
      {"a first tab that is a page: the terminal holds its place",
       R"({"title":"web","layout":)" + pane(page + "," + term, R"(,"selected":1)") + "}",
       {R"(workspace 0 - {"name":"web"})", R"(tab 0 0 {"focus":false,"type":"browser","url":"http://127.0.0.1:9/a"})",
        R"(tab 0 1 {"focus":false,"type":"terminal"})"},
       true,
       {1},
       0,
       {}},
      {"three panes: a chain of splits, each with its first tab, then the rest of its tabs",
       R"({"title":"w","layout":)" +
           split(pane(term + "," + term), split(pane(page), pane(term + "," + term, R"(,"focused":true)"))) + "}",
       {R"(workspace 0 0 {"name":"w"})", R"(tab 0 1 {"focus":false,"type":"terminal"})",
        R"(pane 1 0 {"focus":false,"side":"right","type":"browser","url":"http://127.0.0.1:9/a"})",
        R"(pane 2 0 {"focus":false,"side":"right","type":"terminal"})", R"(tab 2 1 {"focus":false,"type":"terminal"})"},
       false,
       {0, 0, 0},
       2,
       {}},
      {"two panes marked focused: the first wins",
       R"({"title":"w","layout":)" + split(pane(term, R"(,"focused":true)"), pane(term, R"(,"focused":true)")) + "}",
       {R"(workspace 0 0 {"name":"w"})", R"(pane 1 0 {"focus":false,"side":"right","type":"terminal"})"},
       false,
       {0, 0},
       0,
       {}},
      {"agents: their sessions and resume commands, in tab order",
       R"({"title":"w","layout":)" +
           split(pane(term), pane(term + R"(,{"type":"terminal","cwd":"/src","agent":{"agent":"claude","id":"abc-1","args":["--add-dir","/a b"]}})")) +
           "}",
       {R"(workspace 0 0 {"name":"w"})", R"(pane 1 0 {"focus":false,"side":"right","type":"terminal"})",
        R"(tab 1 1 {"cwd":"/src","focus":false,"type":"terminal"})"},
       false,
       {0, 0},
       0,
       {R"(1 1 {"agent":"claude","cwd":"/src","id":"abc-1"} claude --resume abc-1 --add-dir '/a b')"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportPlan plan = plan_of(c.description);
    std::vector<std::string> steps;
    for (const auto& s : plan.steps) steps.push_back(step_line(s));
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(plan.placeholder, c.placeholder);
    EXPECT_EQ(plan.selected, c.selected);
    EXPECT_EQ(plan.focused, c.focused);
    std::vector<std::string> agents;
    for (const auto& a : plan.agents)
      agents.push_back(std::to_string(a.leaf) + " " + std::to_string(a.tab) + " " + a.session.dump() + " " + a.command);
    EXPECT_EQ(agents, c.agents);
  }
  EXPECT_EQ(plan_of(R"({"title":"w","folder":"F","layout":)" + pane(term) + "}").folder, "F");
}

TEST(ImportPlan, AnUnbuildableDescriptionHasNoPlan) {
  auto ws = tarn_proto::from_value<tarn_proto::kelp::ImportWorkspace>(
      nlohmann::json::parse(R"({"title":"w","layout":)" + split(pane(R"({"type":"terminal"})"), pane("")) + "}"));
  ASSERT_TRUE(ws);
  auto plan = tarn_core::rpc::plan_import(std::move(*ws));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "workspace: pane 2 has no tabs");
}

}  // namespace

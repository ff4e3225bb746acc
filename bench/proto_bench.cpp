// Record encoding speed, each measured beside nlohmann::json doing the
// generic part of the same job on the same text in the same run; the last
// lines print "tarn / reference" time ratios (below 1 is faster).

#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "tarn_proto/frame.hpp"
#include "tarn_proto/records.hpp"

namespace {

using namespace tarn_proto;

// Builds n workspaces that differ only in the number worked into id, title and cwd. The other
// fields set here hold the same values each time, so the text's size depends almost wholly on n.
std::vector<Workspace> sample_workspaces(int n) {
  std::vector<Workspace> out;
  for (int i = 0; i < n; ++i) {
    Workspace w;
    w.id = "workspace:" + std::to_string(i);
    w.title = "project " + std::to_string(i) + " — main";
    w.cwd = "/home/user/src/project-" + std::to_string(i);
    w.git_branch = "feature/x";
    w.agent = AgentState::Running;
    w.status_pills = {StatusPill{"tests", "passing", "check", "green"}};
    w.progress = Progress{0.25f, "build"};
    w.layout = layout::Split{SplitDirection::Horizontal, 0.5f, Layout(layout::Pane{"pane:1"}),
                             Layout(layout::Pane{"pane:2"})};
    // Gives pane:1 and pane:2, the two leaves named in the layout above, one terminal surface
    // each. The ids repeat in every workspace, so they are unique only within one.
    for (int p = 1; p <= 2; ++p) {
      w.panes.push_back(Pane{"pane:" + std::to_string(p),
                             {Surface{"surface:" + std::to_string(p), "zsh", surface_kind::Terminal{"%1", 120, 40}}},
                             "surface:" + std::to_string(p)});
    }
    w.focused_pane = "pane:1";
    w.ports = {3000, 5173};
    w.pr = PullRequest{42, "open", "https://example.invalid/pr/42"};
    out.push_back(std::move(w));
  }
  return out;
}

const std::string& state_text() {
  // Encoded on the first call and kept, so both readers parse the same bytes and the reference
  // writer starts from them too.
  static const std::string text = to_json(sample_workspaces(200));
  return text;
}

// In a raw string the \r stays two characters, a JSON escape that each parser has to decode.
const std::string kInput = R"({"type":"term_input","surface":"surface:12","data":"ls -la\r"})";

void read_state_tarn(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(from_json<std::vector<Workspace>>(state_text()));
}
void read_state_reference(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(state_text()));
}
void write_state_tarn(benchmark::State& st) {
  const auto ws = sample_workspaces(200);
  for (auto _ : st) benchmark::DoNotOptimize(to_json(ws));
}
void write_state_reference(benchmark::State& st) {
  // Parsed before the loop, so only dump() is timed, just as the tarn side builds its records
  // beforehand.
  const auto v = nlohmann::json::parse(state_text());
  for (auto _ : st) benchmark::DoNotOptimize(v.dump());
}
void read_input_tarn(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(read_client_msg(kInput));
}
void read_input_reference(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(kInput));
}
void fanout_tree_tarn(benchmark::State& st) {
  // One tree message for 16 clients: written once, shared.
  const ServerMsg msg = server_msg::Tree{tarn_proto::Tree{"host", {}, sample_workspaces(20), {}}};
  for (auto _ : st) {
    SharedServerMsg shared(msg);
    // Sixteen copies of one shared message stand for the clients' queues; making and dropping them
    // is part of the timed iteration.
    std::vector<SharedServerMsg> queues(16, shared);
    benchmark::DoNotOptimize(queues);
  }
}
void fanout_tree_reference(benchmark::State& st) {
  // The same with a deep copy and a write per client.
  const ServerMsg msg = server_msg::Tree{tarn_proto::Tree{"host", {}, sample_workspaces(20), {}}};
  for (auto _ : st) {
    for (int c = 0; c < 16; ++c) {
      ServerMsg copy = msg;
      benchmark::DoNotOptimize(to_json(copy));
    }
  }
}

// Keeps each run's time while the console table prints, then pairs them by name in Finalize, once
// all runs are reported.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Both sides of a pair use the default time unit, so their quotient needs no conversion.
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, t] : times_) {
      // "read_state/tarn" is cut to "read_state" and looked up as "read_state/reference"; times of
      // 50 and 100 print 0.50. Reference entries lack "/tarn" and are skipped here.
      const auto slash = name.find("/tarn");
      if (slash == std::string::npos) continue;
      auto ref = times_.find(name.substr(0, slash) + "/reference");
      // A filter on the command line can leave out the reference; a zero time must not become the
      // divisor.
      if (ref == times_.end() || ref->second <= 0) continue;
      std::printf("ratio %-12s %.2f\n", name.substr(0, slash).c_str(), t / ref->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // The part before the slash must be the same within a pair, or no ratio is printed. Ratios come
  // out in the map's alphabetical order, not in this one.
  benchmark::RegisterBenchmark("read_state/tarn", read_state_tarn);
  benchmark::RegisterBenchmark("read_state/reference", read_state_reference);
  benchmark::RegisterBenchmark("write_state/tarn", write_state_tarn);
  benchmark::RegisterBenchmark("write_state/reference", write_state_reference);
  benchmark::RegisterBenchmark("read_input/tarn", read_input_tarn);
  benchmark::RegisterBenchmark("read_input/reference", read_input_reference);
  benchmark::RegisterBenchmark("fanout_tree/tarn", fanout_tree_tarn);
  benchmark::RegisterBenchmark("fanout_tree/reference", fanout_tree_reference);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

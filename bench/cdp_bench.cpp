// A DevTools round trip, `Runtime.evaluate` of "1" on a blank page of a real
// headless Chromium, through CdpConnection from 8 concurrent tasks, beside a
// raw client on a DevTools pipe of its own that keeps 8 such calls in flight
// on one coroutine (write a command and its NUL, read to the next NUL, match
// the reply's id, send the next).
//
// Chromium serves one DevTools pipe per process, so each client drives its
// own Chromium, started alike from the same executable. The two run in
// alternating rounds, so a change in the machine's load falls on both alike.
// Prints p50 and p99 of the round trip and the calls per second of each, and
// the ratios tarn/reference; the goal is <= 1.1x for the round trip.

#include "tarn_browser/cdp/connection.hpp"
#include "tarn_browser/chromium/launch.hpp"
#include "tarn_core/async/channel.hpp"
#include "tarn_core/async/runtime.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace async = tarn_core::async;
using nlohmann::json;
using tarn_browser::cdp::CdpConnection;
using Clock = std::chrono::steady_clock;
using Stream = asio::local::stream_protocol::socket;

constexpr int kTasks = 8;
constexpr int kCallsPerRound = 2000;  // per client, split over the tasks
constexpr int kRounds = 6;            // the first is a warm-up and not counted
const json kEvaluate = {{"expression", "1"}, {"returnByValue", true}};

struct Phase {
  std::vector<double> us;  // each call's round trip
  double seconds = 0;      // the whole phase
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// ---------------------------------------------------------------- tarn

async::Task<void> tarn_task(CdpConnection conn, std::string session, int calls, std::vector<double>& out,
                            async::Sender<int> done) {
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    auto r = co_await conn.call("Runtime.evaluate", kEvaluate, session);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) std::fprintf(stderr, "tarn call failed: %s\n", r.error().display().c_str());
  }
  done.try_send(1);
}

async::Task<Phase> tarn_phase(CdpConnection conn, std::string session) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::vector<double>> per(kTasks);
  auto [tx, rx] = async::unbounded_channel<int>();
  const auto t0 = Clock::now();
  for (int t = 0; t < kTasks; ++t)
    async::spawn(ex, tarn_task(conn, session, kCallsPerRound / kTasks, per[static_cast<std::size_t>(t)], tx), "bench task");
  for (int t = 0; t < kTasks; ++t) (void)co_await rx.recv();
  Phase p;
  p.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& v : per) p.us.insert(p.us.end(), v.begin(), v.end());
  co_return p;
}

// ---------------------------------------------------------------- raw pipe

struct Raw {
  Stream out, in;
  std::string buffer;  // bytes read past the last NUL
  std::uint64_t next_id = 1;
  std::string session;

  Raw(async::Executor ex, tarn_browser::cdp::DevToolsPipe pipe)
      : out(asio::make_strand(ex)), in(out.get_executor()) {
    out.assign(asio::local::stream_protocol(), pipe.to_browser.release());
    in.assign(asio::local::stream_protocol(), pipe.from_browser.release());
  }

  async::Task<void> send(const std::string& method, const json& params, bool with_session) {
    json cmd = {{"id", next_id++}, {"method", method}, {"params", params}};
    if (with_session) cmd["sessionId"] = session;
    std::string text = cmd.dump();
    text.push_back('\0');
    co_await asio::async_write(out, asio::buffer(text), asio::use_awaitable);
  }
  // The next message, without its NUL.
  async::Task<json> next() {
    for (;;) {
      if (auto nul = buffer.find('\0'); nul != std::string::npos) {
        json m = json::parse(std::string_view(buffer).substr(0, nul));
        buffer.erase(0, nul + 1);
        co_return m;
      }
      char chunk[64 * 1024];
      const auto n = co_await in.async_read_some(asio::buffer(chunk), asio::use_awaitable);
      buffer.append(chunk, n);
    }
  }
  // Reads until the reply with the id; events are skipped.
  async::Task<json> reply(std::uint64_t id) {
    for (;;) {
      json m = co_await next();
      if (m.contains("id") && m["id"] == id) co_return m;
    }
  }
  async::Task<json> call(const std::string& method, const json& params) {
    const auto id = next_id;
    co_await send(method, params, false);
    co_return co_await reply(id);
  }
};

async::Task<void> raw_attach(Raw& raw) {
  // Params are named: g++ 12 mishandles braced lists inside a co_await.
  const json blank = {{"url", "about:blank"}};
  auto target = co_await raw.call("Target.createTarget", blank);
  const json attach = {{"targetId", target["result"]["targetId"]}, {"flatten", true}};
  auto attached = co_await raw.call("Target.attachToTarget", attach);
  raw.session = attached["result"]["sessionId"].get<std::string>();
}

async::Task<Phase> raw_phase(Raw& raw) {
  std::unordered_map<std::uint64_t, Clock::time_point> sent;
  Phase p;
  int written = 0;
  const auto t0 = Clock::now();
  auto send_one = [&]() -> async::Task<void> {
    sent.emplace(raw.next_id, Clock::now());
    ++written;
    co_await raw.send("Runtime.evaluate", kEvaluate, true);
  };
  for (int i = 0; i < kTasks; ++i) co_await send_one();
  while (!sent.empty()) {
    json m = co_await raw.next();
    auto id = m.find("id");
    if (id == m.end()) continue;
    auto it = sent.find(id->get<std::uint64_t>());
    if (it == sent.end()) continue;
    p.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - it->second).count());
    sent.erase(it);
    if (written < kCallsPerRound) co_await send_one();
  }
  p.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  co_return p;
}

async::Task<Phase> raw_phase_on_strand(Raw& raw) {
  co_return co_await asio::co_spawn(raw.out.get_executor(), raw_phase(raw), asio::use_awaitable);
}

// ---------------------------------------------------------------- the run

async::Task<int> run(tarn_browser::cdp::DevToolsPipe ours, tarn_browser::cdp::DevToolsPipe reference) {
  auto conn = co_await CdpConnection::connect(std::move(ours));
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().full().c_str());
    co_return 1;
  }
  json blank = {{"url", "about:blank"}};
  auto target = co_await conn->call("Target.createTarget", std::move(blank));
  if (!target) co_return 1;
  json attach = {{"targetId", (*target)["targetId"]}, {"flatten", true}};
  auto attached = co_await conn->call("Target.attachToTarget", std::move(attach));
  if (!attached) co_return 1;
  const std::string session = (*attached)["sessionId"].get<std::string>();

  Raw raw(co_await asio::this_coro::executor, std::move(reference));
  co_await asio::co_spawn(raw.out.get_executor(), raw_attach(raw), asio::use_awaitable);

  Phase tarn, ref;
  for (int round = 0; round < kRounds; ++round) {
    Phase a = co_await tarn_phase(*conn, session);
    Phase b = co_await raw_phase_on_strand(raw);
    if (round == 0) continue;
    tarn.us.insert(tarn.us.end(), a.us.begin(), a.us.end());
    tarn.seconds += a.seconds;
    ref.us.insert(ref.us.end(), b.us.begin(), b.us.end());
    ref.seconds += b.seconds;
  }
  const double t50 = percentile(tarn.us, 0.5), r50 = percentile(ref.us, 0.5);
  const double t99 = percentile(tarn.us, 0.99), r99 = percentile(ref.us, 0.99);
  const double trate = static_cast<double>(tarn.us.size()) / tarn.seconds;
  const double rrate = static_cast<double>(ref.us.size()) / ref.seconds;
  std::printf("tarn p50 %.0f us p99 %.0f us %.0f calls/s; raw pipe p50 %.0f us p99 %.0f us %.0f calls/s "
              "(goal <= 1.10x round trip)\n",
              t50, t99, trate, r50, r99, rrate);
  // "row|what|tarn|reference|ratio" lines are gathered into one table by bench/run.
  std::printf("row|DevTools round trip, 8 tasks, p50|%.0f us|%.0f us (raw pipe client)|%.2fx\n", t50, r50, t50 / r50);
  std::printf("row|DevTools round trip, 8 tasks, p99|%.0f us|%.0f us (raw pipe client)|%.2fx\n", t99, r99, t99 / r99);
  std::printf("row|DevTools calls/s, 8 tasks|%.0f/s|%.0f/s (raw pipe client)|%.2fx\n", trate, rrate, trate / rrate);
  co_return 0;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tarn-cdp-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  // Chromium's own files stay in the temporary directory.
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("TMPDIR", dir.c_str(), 1);
  int status = 1;
  {
    async::Runtime rt(4);
    auto start = [&](const char* profile) {
      auto config = tarn_browser::chromium::BrowserConfig::defaults();
      config.user_data_dir = dir / profile;
      config.extra_args = {"--disable-component-update", "--disable-sync", "--no-pings",
                           "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"};
      auto started = rt.block_on(tarn_browser::chromium::launch(config));
      if (!started) std::fprintf(stderr, "chromium: %s\n", started.error().full().c_str());
      return started;
    };
    auto ours = start("tarn");
    auto reference = start("reference");
    if (ours && reference) status = rt.block_on(run(std::move(ours->pipe), std::move(reference->pipe)));
    // Dropping the handles stops both Chromiums' groups.
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}

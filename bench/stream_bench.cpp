// Screen images of a browser surface: how many per second the real `tarn
// server` (Chromium engine) delivers to a WebSocket viewer that acknowledges
// each at once, on an animated 1280x800 page, beside a raw DevTools client
// that runs the same Page.startScreencast / Page.screencastFrameAck loop on
// the same page in a Chromium started alike. The two take turns, so a change
// in the machine's load falls on both alike. Goal: >= 0.9x.
//
// Then, with five pages each watched by a viewer: the time from a kill -9 of
// Chromium's group to a fresh image on every viewer (the daemon starts
// Chromium again and makes the pages again by itself), beside a raw DevTools
// client that starts a Chromium and brings five pages to their first
// screencast image: the least any program needs to show them again.
//
// Then 20 open pages: the proportional memory (PSS) of the daemon and of
// Chromium's whole process group, with Chromium's own share.

#include "bench_util.hpp"
#include "tarn_browser/chromium/launch.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_test/viewer.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <deque>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWarmUp = 2s;
constexpr auto kMeasure = 5s;
constexpr int kRounds = 2;
constexpr int kPages = 20;
constexpr int kWatched = 5;  // pages a viewer watches through a kill of Chromium
const std::string kPage = std::string("file://") + TARN_ANIM_PAGE;

std::string run(std::vector<std::string> argv, const fs::path& dir) {
  const auto out = dir / "run.out";
  pid_t pid = tarn_bench::spawn_logged(std::move(argv), out);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  std::ifstream f(out);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

double pss_mib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("Pss:")) return std::atof(line.c_str() + 4) / 1024;
  return 0;
}

// The leader of the Chromium group that uses this profile, or -1.
pid_t chromium_leader(const fs::path& profile) {
  const std::string flag = "--user-data-dir=" + profile.string();
  pid_t leader = -1;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::string cmd = slurp(e.path() / "cmdline");
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find(flag) != std::string::npos && ::getpgid(pid) == pid) leader = pid;
  }
  return leader;
}

// The PSS of the Chromium group that uses this profile.
double chromium_pss_mib(const fs::path& profile) {
  double total = 0;
  const pid_t leader = chromium_leader(profile);
  if (leader < 0) return 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid > 0 && ::getpgid(pid) == leader) total += pss_mib(pid);
  }
  return total;
}

// The raw references' DevTools client: blocking calls on the pipe of a
// Chromium started alike (same executable, same arguments, a profile of its
// own; Chromium serves one DevTools pipe per process).
class RawPipe {
 public:
  explicit RawPipe(tarn_browser::cdp::DevToolsPipe pipe) : pipe_(std::move(pipe)) {}

 protected:
  void send(const std::string& method, json params, const std::string& session) {
    json cmd = {{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) cmd["sessionId"] = session;
    std::string text = cmd.dump();
    text.push_back('\0');
    for (std::size_t done = 0; ok_ && done < text.size();) {
      const ssize_t n = ::write(pipe_.to_browser.get(), text.data() + done, text.size() - done);
      if (n <= 0) ok_ = false;
      else done += static_cast<std::size_t>(n);
    }
  }
  // The next message; events a call() passed over come first.
  json read() {
    if (!passed_.empty()) {
      json m = std::move(passed_.front());
      passed_.pop_front();
      return m;
    }
    return next();
  }
  json next() {
    for (;;) {
      if (auto nul = buffer_.find('\0'); nul != std::string::npos) {
        json m = json::parse(std::string_view(buffer_).substr(0, nul), nullptr, false);
        buffer_.erase(0, nul + 1);
        return m;
      }
      char chunk[64 * 1024];
      const ssize_t n = ::read(pipe_.from_browser.get(), chunk, sizeof chunk);
      if (n <= 0) {
        ok_ = false;
        return json();
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  json call(const std::string& method, json params, const std::string& session = "") {
    send(method, std::move(params), session);
    const long want = id_;
    while (ok_) {
      json m = next();
      if (m.is_object() && m.value("id", -1L) == want) return m.value("result", json::object());
      if (m.is_object() && m.contains("method")) passed_.push_back(std::move(m));
    }
    return json::object();
  }

  tarn_browser::cdp::DevToolsPipe pipe_;
  std::deque<json> passed_;
  std::string buffer_;
  bool ok_ = true;
  long id_ = 0;
};

// One page, one blocking loop that acknowledges every image as it arrives.
class RawClient : RawPipe {
 public:
  explicit RawClient(tarn_browser::cdp::DevToolsPipe pipe) : RawPipe(std::move(pipe)) {
    target_ = call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}})["targetId"];
    session_ = call("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}})["sessionId"];
    call("Page.enable", json::object(), session_);
    call("Emulation.setDeviceMetricsOverride",
         {{"width", 1280}, {"height", 800}, {"deviceScaleFactor", 1.0}, {"mobile", false}}, session_);
    call("Page.navigate", {{"url", kPage}}, session_);
    // The page moves to a renderer of its own as it loads; a screencast
    // asked for before that finds no page.
    while (ok_ && read().value("method", "") != "Page.loadEventFired") {
    }
  }
  ~RawClient() { send("Target.closeTarget", {{"targetId", target_}}, ""); }

  // Images received after a warm-up, per second.
  double frames_per_second() {
    send("Page.startScreencast",
         {{"format", "jpeg"}, {"quality", 70}, {"maxWidth", 1280}, {"maxHeight", 800}, {"everyNthFrame", 1}}, session_);
    const auto start = Clock::now();
    int counted = 0;
    while (ok_ && Clock::now() - start < kWarmUp + kMeasure) {
      json m = read();
      if (m.value("method", "") != "Page.screencastFrame") continue;
      send("Page.screencastFrameAck", {{"sessionId", m["params"]["sessionId"]}}, session_);
      if (Clock::now() - start >= kWarmUp) ++counted;
    }
    send("Page.stopScreencast", json::object(), session_);
    return counted / std::chrono::duration<double>(kMeasure).count();
  }

 private:
  std::string target_, session_;
};

// Five pages of a Chromium that has just started, each to its first
// screencast image at 640x400: the time from the launch on.
class RawRestart : RawPipe {
 public:
  explicit RawRestart(tarn_browser::cdp::DevToolsPipe pipe) : RawPipe(std::move(pipe)) {}

  bool all_pages_shown(int pages) {
    std::map<std::string, bool> shown;  // session -> an image came
    for (int i = 0; i < pages; ++i) {
      const std::string target = call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}})["targetId"];
      const std::string session = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
      call("Page.enable", json::object(), session);
      call("Emulation.setDeviceMetricsOverride",
           {{"width", 640}, {"height", 400}, {"deviceScaleFactor", 1.0}, {"mobile", false}}, session);
      call("Page.navigate", {{"url", kPage + "?" + std::to_string(i)}}, session);
      shown[session] = false;
    }
    // Each page's screencast starts once it has loaded, as the daemon's do.
    std::size_t left = shown.size();
    const auto until = Clock::now() + 120s;  // the pages animate: messages keep coming
    while (ok_ && left > 0 && Clock::now() < until) {
      json m = read();
      if (!m.is_object()) continue;
      const std::string method = m.value("method", "");
      const std::string session = m.value("sessionId", "");
      if (method == "Page.loadEventFired") {
        send("Page.startScreencast", {{"format", "jpeg"}, {"quality", 70}, {"maxWidth", 640}, {"maxHeight", 400}},
             session);
      } else if (method == "Page.screencastFrame") {
        send("Page.screencastFrameAck", {{"sessionId", m["params"]["sessionId"]}}, session);
        if (auto it = shown.find(session); it != shown.end() && !it->second) {
          it->second = true;
          --left;
        }
      }
    }
    return left == 0;
  }
};

double tarn_frames_per_second(const std::string& ws_addr, const std::string& surface) {
  tarn_test::Viewer v(ws_addr, tarn_test::Viewer::Ack::after(0ms));
  v.subscribe(surface);
  v.resize(surface, 1280, 800);
  const auto start = Clock::now();
  std::this_thread::sleep_until(start + kWarmUp);
  const std::size_t before = v.frames(surface).size();
  std::this_thread::sleep_until(start + kWarmUp + kMeasure);
  const std::size_t after = v.frames(surface).size();
  v.unsubscribe(surface);
  std::this_thread::sleep_for(200ms);
  return static_cast<double>(after - before) / std::chrono::duration<double>(kMeasure).count();
}

// Seconds from a kill -9 of Chromium's group to a fresh image on each
// surface's viewer; 0 when that did not happen within two minutes.
double tarn_seconds_to_frames_after_kill(const std::string& ws_addr, const std::vector<std::string>& surfaces,
                                         const fs::path& profile) {
  tarn_test::Viewer v(ws_addr, tarn_test::Viewer::Ack::after(0ms));
  for (const auto& s : surfaces) {
    v.subscribe(s);
    v.resize(s, 640, 400);
  }
  for (const auto& s : surfaces)
    if (!v.wait_frames(s, 1, 60s)) return 0;
  const pid_t leader = chromium_leader(profile);
  if (leader <= 0) return 0;
  const auto killed = Clock::now();
  ::kill(-leader, SIGKILL);
  while (Clock::now() - killed < 120s) {
    std::optional<Clock::time_point> last;  // the latest first-fresh image among the surfaces
    bool all = true;
    for (const auto& s : surfaces) {
      std::optional<Clock::time_point> first;
      for (const auto& f : v.frames(s))
        if (f.at > killed && (!first || f.at < *first)) first = f.at;
      if (!first) all = false;
      else if (!last || *first > *last) last = first;
    }
    if (all) return std::chrono::duration<double>(*last - killed).count();
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Seconds from the launch of a Chromium to the first image of each of
// `pages` pages; 0 when that failed.
double raw_seconds_to_frames_from_launch(tarn_core::async::Runtime& rt, const fs::path& profile, int pages) {
  auto config = tarn_browser::chromium::BrowserConfig::defaults();
  config.chromium_path = "/usr/bin/chromium";
  config.user_data_dir = profile;
  const auto start = Clock::now();
  auto started = rt.block_on(tarn_browser::chromium::launch(config));
  if (!started) return 0;
  RawRestart raw(std::move(started->pipe));
  if (!raw.all_pages_shown(pages)) return 0;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tarn-stream-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string label = "tarn-stream-bench-" + std::to_string(::getpid());
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("TMUX_TMPDIR", dir.c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  ::unsetenv("TMUX");
  const auto state = dir / "state";
  const auto profile = state / "chromium";  // a state directory given: the profile is in it
  const int port = 20000 + ::getpid() % 20000;
  const std::string ws_addr = "127.0.0.1:" + std::to_string(port);
  const std::string sock = (state / "tarn.sock").string();
  pid_t daemon = tarn_bench::spawn_logged({TARN_EXE, "server", "--chromium-path", "/usr/bin/chromium", "--tmux-socket", label,
                        "--state-dir", state.string(), "--ws-addr", ws_addr},
                       dir / "daemon.log");
  auto tarn = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {TARN_EXE, "--socket", sock, "--json"});
    return json::parse(run(std::move(args), dir), nullptr, false);
  };
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = slurp(dir / "daemon.log").find("zezov ready") != std::string::npos;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  int status = 1;
  std::string surface;
  if (up) {
    tarn({"new-workspace"});
    surface = tarn({"new-pane", "--type", "browser", "--url", kPage, "--workspace", "workspace:1"}).value("surface", "");
  }
  tarn_core::async::Runtime rt(2);
  std::optional<tarn_browser::chromium::Launched> reference;
  if (!surface.empty()) {
    auto config = tarn_browser::chromium::BrowserConfig::defaults();
    config.chromium_path = "/usr/bin/chromium";
    config.user_data_dir = dir / "reference-profile";
    auto started = rt.block_on(tarn_browser::chromium::launch(config));
    if (started) reference.emplace(std::move(*started));
    else std::fprintf(stderr, "reference chromium: %s\n", started.error().full().c_str());
  }
  if (reference) {
    std::this_thread::sleep_for(1s);
    double ours = 0, theirs = 0;
    RawClient raw(std::move(reference->pipe));
    for (int r = 0; r < kRounds; ++r) {
      theirs += raw.frames_per_second() / kRounds;
      ours += tarn_frames_per_second(ws_addr, surface) / kRounds;
    }
    std::printf("tarn %.1f images/s, raw DevTools pipe client %.1f images/s\n", ours, theirs);
    if (ours > 0 && theirs > 0) {
      std::printf("row|screen images/s to an acknowledging viewer, 1280x800 animated page|%.1f/s|%.1f/s (raw DevTools pipe client)|%.2fx\n",
                  ours, theirs, ours / theirs);
      status = 0;
    }
    std::vector<std::string> watched{surface};
    for (int i = 1; i < kWatched; ++i)
      watched.push_back(tarn({"new-pane", "--type", "browser", "--url", kPage + "?" + std::to_string(i), "--workspace",
                              "workspace:1"})
                            .value("surface", ""));
    const double back = tarn_seconds_to_frames_after_kill(ws_addr, watched, profile);
    // The daemon's Chromium comes back on a profile that exists: so does the
    // reference's, the second time.
    raw_seconds_to_frames_from_launch(rt, dir / "reference-restart-profile", kWatched);
    const double floor = raw_seconds_to_frames_from_launch(rt, dir / "reference-restart-profile", kWatched);
    std::printf("images back after a kill: tarn %.2f s, a raw client from a new Chromium %.2f s\n", back, floor);
    if (back > 0 && floor > 0)
      std::printf("row|screen images back after Chromium is killed, %d watched pages|%.2f s|%.2f s (raw DevTools client: "
                  "a new Chromium to the first image of each page)|%.2fx\n",
                  kWatched, back, floor, back / floor);
    else
      status = 1;
    for (int i = kWatched; i < kPages; ++i)
      tarn({"new-pane", "--type", "browser", "--url", kPage + "?" + std::to_string(i), "--workspace", "workspace:1"});
    std::this_thread::sleep_for(5s);
    const double d = pss_mib(daemon), c = chromium_pss_mib(profile);
    std::printf("daemon %.1f MiB, chromium %.1f MiB with %d pages\n", d, c, kPages);
    if (d > 0 && c > 0)
      std::printf("row|memory with %d pages, daemon + Chromium (PSS)|%.1f MiB|%.1f MiB (Chromium's own share)|%.2fx\n",
                  kPages, d + c, c, (d + c) / c);
    else
      status = 1;
  } else {
    std::fprintf(stderr, "the daemon or its browser did not come up; see %s\n", (dir / "daemon.log").c_str());
  }
  if (daemon > 0) {
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
  }
  run({"tmux", "-L", label, "kill-server"}, dir);
  std::error_code ec;
  if (status == 0) fs::remove_all(dir, ec);
  return status;
}

// Clients of a real daemon on a real Chromium that ask a page stuck in an
// endless script, flood it, or go away in the middle of a request. A stuck
// page holds nothing else a client sends; a client's requests in flight are
// bounded; a client that goes stops what it started and holds nothing.

#include "e2e_util.hpp"
#include "tarn_test/http_server.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/test_chromium.hpp"
#include "tarn_test/viewer.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn::e2e::Server;
using tarn_test::Viewer;

// The most requests one WebSocket client may have in flight.
constexpr int kClientRequests = 64;

class ClientFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
    http.page("/stuck", "<title>stuck</title><p>soon busy for good</p>");
    http.page("/typing", "<title>typing</title><input id=t>");
  }
  std::vector<std::string> args() const { return {"--chromium-path", chromium.wrapper().string()}; }

  // The value of an expression on the page, as JSON text; empty on failure.
  static std::string eval(const Server& s, const std::string& surface, const std::string& script) {
    auto r = s.tarn({"browser", surface, "eval", script});
    return r.status == 0 ? r.out : std::string();
  }
  // A page that answers nothing any more: its script never ends. It tells
  // the test's server just before it starts, so nothing sent after this is
  // answered first.
  void make_stuck(const Server& s, const std::string& surface) {
    const std::size_t seen = http.requests();
    ASSERT_EQ(eval(s, surface, "setTimeout(() => { navigator.sendBeacon('/stuck-now'); for (;;) {} }, 0); 1"), "1\n");
    ASSERT_TRUE(tarn_test::eventually([&] { return http.requests() > seen; }, 30s));
  }
  static std::size_t typed(const Server& s, const std::string& surface) {
    const std::string v = eval(s, surface, "document.getElementById('t').value.length");
    return v.empty() ? 0 : std::stoul(v);
  }
  // Waits until the typed text stops growing: two looks a second apart agree.
  static std::optional<std::size_t> typing_ended(const Server& s, const std::string& surface) {
    std::optional<std::size_t> settled;
    tarn_test::eventually([&] {
      const std::size_t before = typed(s, surface);
      std::this_thread::sleep_for(1s);
      const std::size_t after = typed(s, surface);
      if (after != before) return false;
      settled = after;
      return true;
    }, 30s);
    return settled;
  }
  static std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
  static json rpc(std::uint64_t id, const std::string& method, json params) {
    return json{{"type", "rpc"}, {"request", {{"id", id}, {"method", method}, {"params", std::move(params)}}}};
  }
  static std::optional<json> answer(const Viewer& v, std::uint64_t id) {
    for (const auto& m : v.messages())
      if (m.value("type", "") == "rpc_result" && m["response"].value("id", 0ull) == id) return m["response"];
    return std::nullopt;
  }

  tarn_test::TestChromium chromium;
  tarn_test::HttpServer http;
};

TEST_F(ClientFaults, AStuckPageHoldsNeitherTheClientsTerminalInputNorItsOtherSurfaces) {
  Server s(args());
  ASSERT_TRUE(s.ready()) << s.log();
  auto made = s.tarn({"--json", "new-workspace"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string term = json::parse(made.out).value("surface", "");
  const std::string stuck = tarn::e2e::open_page(s, http.url("/stuck"));
  // Another site, so another renderer than the stuck one's.
  const std::string other = tarn::e2e::open_page(s, "file://" + (tarn_test::fixtures_dir() / "title.html").string());
  ASSERT_FALSE(stuck.empty());
  ASSERT_FALSE(other.empty());
  make_stuck(s, stuck);

  Viewer v(s.ws_addr(), Viewer::Ack::never());
  ASSERT_TRUE(v.connected());
  v.resize(stuck, 800, 600);
  v.send(rpc(1, "browser.eval", {{"surface", stuck}, {"script", "1"}}));
  v.send(json{{"type", "term_input"}, {"surface", term}, {"data", "echo beside-$((6*7))\r"}});
  v.send(rpc(2, "browser.url", {{"surface", other}}));

  // All of it is answered while the stuck page still has not answered.
  ASSERT_TRUE(v.wait_message([](const json& m) {
    return m.value("type", "") == "rpc_result" && m["response"].value("id", 0) == 2;
  }, 90s)) << s.log();
  EXPECT_TRUE(answer(v, 2)->contains("result")) << answer(v, 2)->dump();
  EXPECT_TRUE(tarn_test::eventually([&] {
    return tarn::e2e::contains(s.tarn({"read-screen", "--surface", term}).out, "beside-42");
  }, 90s)) << s.log();
  EXPECT_FALSE(answer(v, 1)) << "the terminal input and the other surface waited for the stuck page";
  // The stuck page's request ends in its own time, with an error.
  ASSERT_TRUE(v.wait_message([](const json& m) {
    return m.value("type", "") == "rpc_result" && m["response"].value("id", 0) == 1;
  }, 90s));
  EXPECT_TRUE(answer(v, 1)->contains("error")) << answer(v, 1)->dump();
}

TEST_F(ClientFaults, AClientFloodingAStuckPageIsToldBusyPastItsBoundAtOnce) {
  Server s(args());
  ASSERT_TRUE(s.ready()) << s.log();
  const std::string stuck = tarn::e2e::open_page(s, http.url("/stuck"));
  ASSERT_FALSE(stuck.empty());
  make_stuck(s, stuck);

  Viewer v(s.ws_addr(), Viewer::Ack::never());
  ASSERT_TRUE(v.connected());
  const int sent = kClientRequests + 16;
  for (int id = 1; id <= sent; ++id) v.send(rpc(id, "browser.eval", {{"surface", stuck}, {"script", "2"}}));
  ASSERT_TRUE(v.wait_message([&](const json& m) {
    return m.value("type", "") == "rpc_result" && m["response"].value("id", 0) == sent;
  }, 90s)) << s.log();
  int busy = 0, other = 0;
  for (int id = 1; id <= sent; ++id)
    if (auto a = answer(v, id)) {
      if (a->contains("error") && (*a)["error"].value("code", "") == "busy")
        ++busy;
      else
        ++other;
    }
  // Those past the bound are refused without being run; none of those in
  // flight has been answered by the stuck page yet.
  EXPECT_EQ(busy, sent - kClientRequests);
  EXPECT_EQ(other, 0);
  EXPECT_TRUE(tarn::e2e::contains(answer(v, sent)->dump(), "too many requests in flight"));
}

TEST_F(ClientFaults, TypingStopsWhenItsClientGoes) {
  Server s(args());
  ASSERT_TRUE(s.ready()) << s.log();
  const std::string text(100000, 'k');
  struct Case {
    const char* name;
    std::function<void(const std::string& surface, const std::function<void()>& until_typing)> type_and_go;
  };
  const Case cases[] = {
      {"a command-line client killed",
       [&](const std::string& surface, const std::function<void()>& until_typing) {
         const json params{{"surface", surface}, {"target", "#t"}, {"text", text}};
         std::optional<Server::Background> call(s.start_tarn({"rpc", "browser.type", params.dump()}));
         until_typing();
         call.reset();  // SIGKILL
       }},
      {"a WebSocket client closed",
       [&](const std::string& surface, const std::function<void()>& until_typing) {
         std::optional<Viewer> v(std::in_place, s.ws_addr(), Viewer::Ack::never());
         v->send(rpc(1, "browser.type", {{"surface", surface}, {"target", "#t"}, {"text", text}}));
         until_typing();
         v.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string surface = tarn::e2e::open_page(s, http.url("/typing"));
    ASSERT_FALSE(surface.empty());
    c.type_and_go(surface, [&] {
      ASSERT_TRUE(tarn_test::eventually([&] { return typed(s, surface) > 10; }, 30s)) << s.log();
    });
    const auto settled = typing_ended(s, surface);
    EXPECT_TRUE(settled) << "still typing: " << typed(s, surface);
    if (!settled) continue;
    EXPECT_LT(*settled, text.size());
    // Another agent's fill is not mixed with what is left of the typing.
    ASSERT_EQ(s.tarn({"rpc", "browser.fill", json{{"surface", surface}, {"target", "#t"}, {"text", "mine"}}.dump()}).status,
              0);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(eval(s, surface, "document.getElementById('t').value"), "\"mine\"\n");
  }
}

TEST_F(ClientFaults, WaitsOfKilledClientsEndAndGiveTheirDescriptorsBack) {
  Server s(args());
  ASSERT_TRUE(s.ready()) << s.log();
  const std::string surface = tarn::e2e::open_page(s, http.url("/typing"));
  ASSERT_FALSE(surface.empty());
  ASSERT_EQ(eval(s, surface, "1"), "1\n");
  const std::size_t before = open_descriptors(s.pid());
  const json params{{"surface", surface}, {"selector", "#never"}, {"timeout_ms", 600000}};
  {
    std::vector<Server::Background> waits;
    for (int i = 0; i < 40; ++i) waits.push_back(s.start_tarn({"rpc", "browser.wait", params.dump()}));
    ASSERT_TRUE(tarn_test::eventually([&] { return open_descriptors(s.pid()) >= before + 40; }, 60s))
        << open_descriptors(s.pid()) << " open, " << before << " before";
  }  // every wait's client is killed
  EXPECT_TRUE(tarn_test::eventually([&] { return open_descriptors(s.pid()) <= before + 2; }, 30s))
      << open_descriptors(s.pid()) << " open, " << before << " before";
  EXPECT_EQ(eval(s, surface, "1"), "1\n");
}

}  // namespace

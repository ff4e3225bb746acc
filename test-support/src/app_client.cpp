/*
 * Plays an app connected to the daemon: it sends a hello, then a background thread passes incoming
 * app_browser_call messages to the test's answerer and sends back what that returns. Calls and RPC
 * replies are both found by scanning the messages the viewer has recorded, so reading them takes
 * nothing away from other readers. The constructor waits on a ping before starting the thread, and
 * the destructor joins it before the members it uses are destroyed.
 */
#include "tarn_test/app_client.hpp"

#include "tarn_proto/messages.hpp"

namespace tarn_test {

using nlohmann::json;

namespace {
bool is_call(const json& m) { return m.is_object() && m.value("type", "") == "app_browser_call"; }
}  // namespace

AppClient::AppClient(std::string ws_addr, Answerer answerer, std::string name)
    : viewer_(std::move(ws_addr), Viewer::Ack::never()), answerer_(std::move(answerer)) {
  // No thread is started in this case, hence the joinable() test in the destructor.
  if (!viewer_.connected()) return;
  viewer_.send({{"type", "hello"}, {"protocol_version", tarn_proto::kProtocolVersion}, {"client_name", name}});
  // A client's messages are handled in order: once this is answered the
  // hello has been taken.
  ready_ = rpc("system.ping").has_value();
  thread_ = std::thread([this] { answer_loop(); });
}

AppClient::~AppClient() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<json> AppClient::calls() const {
  std::vector<json> out;
  for (auto& m : viewer_.messages())
    if (is_call(m)) out.push_back(std::move(m));
  return out;
}

bool AppClient::wait_calls(std::size_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (calls().size() < n)
    if (std::chrono::steady_clock::now() >= end)
      return false;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return true;
}

std::optional<json> AppClient::rpc(const std::string& method, json params) {
  const std::uint64_t id = next_rpc_++;
  viewer_.send({{"type", "rpc"}, {"request", {{"id", id}, {"method", method}, {"params", std::move(params)}}}});
  auto is_reply = [id](const json& m) {
    return m.is_object() && m.value("type", "") == "rpc_result" && m.contains("response") &&
           m["response"].value("id", std::uint64_t{0}) == id;
  };
  // The wait tells only that the reply arrived, so the list is searched again for it. A timeout
  // and a reply without a result both give nullopt.
  if (!viewer_.wait_message(is_reply, std::chrono::seconds(10))) return std::nullopt;
  for (const auto& m : viewer_.messages())
    if (is_reply(m)) {
      const auto& r = m["response"];
      if (r.contains("result")) return r["result"];
      return std::nullopt;
    }
  return std::nullopt;
}

json AppClient::value(const json& call, json v) {
  return {{"type", "app_browser_result"}, {"id", call.value("id", std::uint64_t{0})}, {"value", std::move(v)}};
}

json AppClient::error(const json& call, std::string text) {
  return {{"type", "app_browser_result"}, {"id", call.value("id", std::uint64_t{0})}, {"error", std::move(text)}};
}

void AppClient::answer_loop() {
  std::size_t done = 0;
  while (!stop_) {
    auto list = calls();
    if (list.size() <= done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // `done` indexes the list of calls in arrival order, so each is offered once; an empty answer
    // sends nothing but still counts as done.
    for (; done < list.size() && !stop_; ++done)
      if (auto reply = answerer_(*this, list[done])) viewer_.send(*reply);
  }
}

}  // namespace tarn_test

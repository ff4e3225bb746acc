#pragma once
// The desktop app's browser views, played by pages of a real headless
// Chromium: an AppClient answerer that runs each app_browser_call's step in
// the page of its surface over DevTools. A surface's page is made on its
// first call and loaded with the surface's url from the daemon's tree.
//
//   tarn_test::ChromiumApp pages;
//   tarn_test::AppClient app(server.ws_addr(), pages.answerer());

#include "tarn_test/app_client.hpp"

#include <memory>

namespace tarn_test {

class ChromiumApp {
 public:
  ChromiumApp();  // launches Chromium; `error()` says what failed
  ~ChromiumApp();
  ChromiumApp(const ChromiumApp&) = delete;
  ChromiumApp& operator=(const ChromiumApp&) = delete;

  const std::string& error() const;
  AppClient::Answerer answerer();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tarn_test

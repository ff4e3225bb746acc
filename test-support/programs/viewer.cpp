// tarn-test-viewer HOST:PORT SURFACE [WIDTH HEIGHT] [--ack-ms=N | --no-ack] [--seconds=S]
// Subscribes to the surface, reports the viewport when given, and prints
// one line per screen image ("frame SURFACE seq=N WxH bytes=B +MS") and per
// browser_meta ("meta {json}") until S seconds (default 10) have passed.

#include "tarn_test/viewer.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> pos;
  tarn_test::Viewer::Ack ack = tarn_test::Viewer::Ack::after(std::chrono::milliseconds(0));
  int seconds = 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--ack-ms=")) ack = tarn_test::Viewer::Ack::after(std::chrono::milliseconds(std::atoi(a.c_str() + 9)));
    else if (a == "--no-ack") ack = tarn_test::Viewer::Ack::never();
    else if (a.starts_with("--seconds=")) seconds = std::atoi(a.c_str() + 10);
    else pos.push_back(a);
  }
  if (pos.size() != 2 && pos.size() != 4) {
    std::fprintf(stderr, "usage: tarn-test-viewer HOST:PORT SURFACE [WIDTH HEIGHT] [--ack-ms=N|--no-ack] [--seconds=S]\n");
    return 2;
  }
  tarn_test::Viewer v(pos[0], ack);
  if (!v.connected()) {
    std::fprintf(stderr, "could not connect to %s\n", pos[0].c_str());
    return 1;
  }
  v.subscribe(pos[1]);
  if (pos.size() == 4) v.resize(pos[1], std::stoul(pos[2]), std::stoul(pos[3]));
  const auto start = std::chrono::steady_clock::now();
  std::size_t frames_seen = 0, messages_seen = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto frames = v.frames();
    for (; frames_seen < frames.size(); ++frames_seen) {
      const auto& f = frames[frames_seen];
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.at - start).count();
      std::printf("frame %s seq=%u %ux%u bytes=%zu +%lld\n", f.surface.c_str(), f.seq, f.width, f.height, f.bytes,
                  static_cast<long long>(ms));
    }
    auto metas = v.metas();
    for (; messages_seen < metas.size(); ++messages_seen) std::printf("meta %s\n", metas[messages_seen].dump().c_str());
    std::fflush(stdout);
  }
}

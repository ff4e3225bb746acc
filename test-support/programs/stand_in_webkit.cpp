// The stand-in WebKit helper; its modes are described in tarn_test/stand_in.hpp.
//
// One thread: commands are read from standard input one line at a time and
// answered at once, and screen images go out only when a screencast starts
// or an image is acknowledged, so nothing here depends on timing.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

struct Options {
  std::string mode = "serve";
  fs::path dir;
  bool first_only = false;
  bool linger = false;
  std::size_t frame_bytes = 64;
  std::uint64_t frames = 0;  // per screencast; 0 for no end
  std::uint32_t window = 1;  // images sent and not yet acknowledged
  std::size_t flood_line_mib = 0;  // flood: the length of its one endless line
};

// Progress of one surface's screencast. `sent` is also the sequence number of the latest image, so
// the first one carries seq 1.
struct Cast {
  std::uint64_t width = 0, height = 0;
  std::uint64_t sent = 0;
  std::uint32_t in_flight = 0;
};

[[noreturn]] void wait_for_signal() {
  for (;;) ::pause();
}

// One write may take only part of the text, so the rest is carried into the next round. EINTR is
// retried; other failures end the whole process, for the log file as for standard output.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(0);  // the daemon went away
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Replies and the flood's garbage are whole lines each, never mixed.
std::mutex say_mutex;

// The main loop and the flood thread both come through here; the lock covers text and line feed
// together, even when write_all needs several writes.
void say_line(std::string_view line) {
  std::lock_guard lock(say_mutex);
  write_all(1, std::string(line) + "\n");
}
void say(const Json& message) { say_line(message.dump()); }

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every three bytes begun: 64 bytes need 66 / 3 * 4 = 88.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size, since size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over fills two characters and two pads: "M" (0x4D) gives indexes 19 and 16,
  // hence "TQ==". When the length is a multiple of three, neither branch runs.
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Bytes shaped like a JPEG file (start and end markers), `size` long.
std::string image(std::size_t size) {
  // Four bytes here and two at the end leave size - 6 for the filler; a size below 6 still gives 6
  // bytes.
  std::string bytes = "\xFF\xD8\xFF\xE0";
  while (bytes.size() + 2 < size) bytes += static_cast<char>('a' + bytes.size() % 26);
  bytes += "\xFF\xD9";
  return bytes;
}

int count_start(const fs::path& dir) {
  int n = 0;
  // A missing or empty file leaves n at 0, so the first start returns 1. The reading stream is a
  // temporary, closed before the next line truncates the file.
  std::ifstream(dir / "launches") >> n;
  std::ofstream(dir / "launches") << ++n;
  return n;
}

// Opened in append mode for each line, so the file already holds a command when it is handled.
// Without a directory nothing is logged.
void log_line(const Options& o, const std::string& line) {
  if (o.dir.empty()) return;
  const int fd = ::open((o.dir / "received").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, line + "\n");
  ::close(fd);
}

std::string canned_eval(const Options& o) {
  // Read anew for each eval, so the answer can be changed while the helper runs. It is sent as a
  // JSON string that holds the text, not as a parsed object.
  std::ifstream in(o.dir / "eval");
  if (in) return std::string(std::istreambuf_iterator<char>(in), {});
  return R"({"ok":true,"v":"stand-in"})";
}

// Used by the main thread alone; the flood thread shares only the output lock, so the screencast
// table needs none.
class Helper {
 public:
  // The image is encoded once and reused for every frame. This reads o_, which therefore has to
  // stay declared before jpeg_.
  explicit Helper(Options o) : o_(std::move(o)), jpeg_(base64(image(o_.frame_bytes))) {}

  void handle(const Json& cmd) {
    const std::string name = cmd.value("cmd", "");
    const std::string surface = cmd.value("surface", "");
    if (name == "create") {
      reply(cmd, nullptr);
      say(Json{{"event", "meta"}, {"surface", surface}, {"url", cmd.value("url", "")}, {"title", "Stand-in"}});
    } else if (name == "close") {
      casts_.erase(surface);
      reply(cmd, nullptr);
    } else if (name == "screencast") {
      reply(cmd, nullptr);
      // A width that is zero or absent stops the screencast.
      const auto width = cmd.value("width", std::uint64_t{0});
      if (width == 0) {
        casts_.erase(surface);
        return;
      }
      // Starting again on the same surface replaces the entry: seq begins at 1 and no image counts
      // as unacknowledged.
      casts_[surface] = Cast{width, cmd.value("height", std::uint64_t{0})};
      pump(surface);
    } else if (name == "ack") {
      // The test for zero keeps the unsigned counter from wrapping on a surplus acknowledgement.
      if (auto it = casts_.find(surface); it != casts_.end() && it->second.in_flight > 0) --it->second.in_flight;
      pump(surface);
    } else if (name == "step") {
      step(cmd, surface, cmd.value("op", Json::object()));
    } else if (cmd.contains("id")) {
      // Unknown commands succeed with null, provided they carry an id to answer to.
      reply(cmd, nullptr);
    }
  }

 private:
  void reply(const Json& cmd, Json value) {
    if (cmd.contains("id")) say(Json{{"id", cmd["id"]}, {"value", std::move(value)}});
  }
  void refuse(const Json& cmd, const std::string& error) { say(Json{{"id", cmd["id"]}, {"error", error}}); }

  void step(const Json& cmd, const std::string& surface, const Json& op) {
    const std::string kind = op.value("op", "");
    // Exits before replying, so the caller's step stays unanswered.
    if (o_.mode == "die-on-step") std::exit(5);
    if (kind == "eval") {
      const std::string script = op.value("script", "");
      // This marker leaves one eval without an answer while later commands are still served.
      if (script.find("stand-in:silent") != std::string::npos) return;
      reply(cmd, canned_eval(o_));
      // The eval is answered before the closed event goes out, and with the entry erased a late
      // acknowledgement sends no more images.
      if (script.find("window.close()") != std::string::npos) {
        casts_.erase(surface);
        say(Json{{"event", "closed"}, {"surface", surface}});
      }
    } else if (kind == "navigate") {
      const std::string url = op.value("url", "");
      // The page does not change on failure, so no meta event follows.
      if (url.starts_with("fail:")) return refuse(cmd, "cannot open " + url);
      reply(cmd, nullptr);
      say(Json{{"event", "meta"}, {"surface", surface}, {"url", url}, {"title", "Stand-in"}});
    } else if (kind == "screenshot") {
      reply(cmd, Json{{"png_base64", base64("\x89PNG\r\n\x1a\nstand-in")}});
    } else {
      reply(cmd, nullptr);
    }
  }

  void pump(const std::string& surface) {
    auto it = casts_.find(surface);
    if (it == casts_.end()) return;
    Cast& c = it->second;
    // Fills the window, then waits for an acknowledgement to call again. With window 2 and frames
    // 3, the start sends seq 1 and 2, the first acknowledgement releases 3, and later ones release
    // nothing.
    while (c.in_flight < o_.window && (o_.frames == 0 || c.sent < o_.frames)) {
      ++c.in_flight;
      ++c.sent;
      say(Json{{"event", "frame"},
               {"surface", surface},
               {"jpeg", jpeg_},
               {"seq", c.sent},
               {"width", c.width},
               {"height", c.height}});
    }
  }

  Options o_;
  std::string jpeg_;
  std::map<std::string, Cast> casts_;
};

// Every kind of line a broken helper could write, between real replies:
// text, bytes that are not UTF-8, nesting far past any limit, replies and
// events with the wrong types, and one line of `line_mib` MiB.
void flood(const Options& o) {
  const std::vector<std::string> garbage = {
      "not json at all",
      "\xff\xfe\xfd{\"event\":\"ready\"}",
      std::string(100000, '[') + std::string(100000, ']'),
      R"({"id":"7","value":1})",
      R"({"id":-1,"error":"x"})",
      R"({"id":1.5,"value":null})",
      R"({"id":18446744073709551615,"error":7})",
      R"({"event":"frame","surface":"surface:1","jpeg":"!!!!","seq":-4})",
      R"({"event":"frame","surface":[],"jpeg":12,"width":1e300})",
      R"({"event":"meta","surface":5,"url":[],"title":{"a":null}})",
      R"({"event":"ready"})",
      R"({"event":"nonsense","surface":"surface:1"})",
      "{\"event\":\"meta\"",
      "",
      "[1,2,3]",
      std::string(1 << 20, 'x'),
  };
  // 1600 lines, with the lock taken for each one so that real replies can come in between.
  for (int round = 0; round < 100; ++round)
    for (const auto& g : garbage) say_line(g);
  if (o.flood_line_mib > 0) {
    // Held for the whole long line, so replies wait until it ends. The chunks go straight to
    // write_all because say_line would lock the same mutex again.
    std::lock_guard lock(say_mutex);
    const std::string chunk(1 << 20, 'y');
    for (std::size_t i = 0; i < o.flood_line_mib; ++i) write_all(1, chunk);
    write_all(1, "\n");
  }
  for (const auto& g : garbage) say_line(g);
  // Written last, so its presence means the whole flood has gone out.
  if (!o.dir.empty()) std::ofstream(o.dir / "flooded") << "done\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view key) { return std::string(a.substr(key.size())); };
    if (a.starts_with("--mode=")) o.mode = value("--mode=");
    else if (a.starts_with("--dir=")) o.dir = value("--dir=");
    else if (a == "--first-only") o.first_only = true;
    else if (a == "--linger") o.linger = true;
    else if (a.starts_with("--frame-bytes=")) o.frame_bytes = std::strtoull(value("--frame-bytes=").c_str(), nullptr, 10);
    else if (a.starts_with("--frames=")) o.frames = std::strtoull(value("--frames=").c_str(), nullptr, 10);
    else if (a.starts_with("--flood-line-mib=")) o.flood_line_mib = std::strtoull(value("--flood-line-mib=").c_str(), nullptr, 10);
    else if (a.starts_with("--window=")) o.window = static_cast<std::uint32_t>(std::strtoul(value("--window=").c_str(), nullptr, 10));
  }
  if (!o.dir.empty()) {
    std::ofstream(o.dir / "pids", std::ios::app) << ::getpid() << "\n";
    // The start is counted whether or not first_only is set; from the second start on, that option
    // turns any mode into plain serving.
    if (count_start(o.dir) > 1 && o.first_only) o.mode = "serve";
  }

  if (o.mode == "exit") return 3;
  if (o.mode == "garbage") say_line("garbage before ready");
  if (o.mode != "never-ready") say_line(R"({"event":"ready"})");
  if (o.mode == "ready-twice") say_line(R"({"event":"ready"})");
  // Written as raw text because dump() throws on bytes that are not UTF-8.
  if (o.mode == "bad-utf8") say_line("{\"event\":\"meta\",\"title\":\"\xff\xfe\"}");

  Helper helper(o);
  // Started on the first step, so that the garbage arrives among the
  // replies to calls the daemon is waiting for.
  std::thread flooder;
  std::string line;
  while (std::getline(std::cin, line)) {
    // Logged before parsing, so ignored and malformed lines are recorded as well.
    log_line(o, line);
    if (o.mode == "never-ready") continue;
    // With exceptions off, bad input yields a discarded value, which is not an object and is
    // skipped.
    Json cmd = Json::parse(line, nullptr, false);
    if (!cmd.is_object()) continue;
    helper.handle(cmd);
    // joinable() limits this to one flood; assigning over a running std::thread would terminate
    // the program.
    if (o.mode == "flood" && !flooder.joinable() && cmd.value("cmd", "") == "step")
      flooder = std::thread(flood, std::cref(o));
    // The init command has been answered by now, so its reply is the last output.
    if (o.mode == "close-output" && cmd.value("cmd", "") == "init") {
      // Still running, but with nothing left to say.
      ::close(1);
      o.linger = true;
      o.mode = "serve-silently";
    }
    if (o.mode == "serve-silently") break;
  }
  // The thread holds a reference to o, and destroying a joinable std::thread terminates the
  // program.
  if (flooder.joinable()) flooder.join();
  // The end of input normally ends the helper; these cases stay until a signal comes.
  if (o.linger || o.mode == "never-ready" || o.mode == "serve-silently") wait_for_signal();
  return 0;
}

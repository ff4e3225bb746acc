// Runs one client command: its family's own run when it has one (several
// requests, standard input, its own checks), else its one request,
// translated, sent and printed.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "commands/family.hpp"
#include "tarn/client/client.hpp"
#include "tarn/wait/wait.hpp"
#include "tarn_proto/json.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn::commands {

namespace {

using tarn_proto::fail;
const std::string kMarker(cli::kEndOfFlags);
constexpr std::chrono::milliseconds kPingLimit{5000};

// Options of send and paste written after the text ("send hi --enter").
struct Split {
  std::string name;
  std::optional<std::string> inline_value;
};
Split split_word(const std::string& w) {
  if (w.starts_with("--")) {
    if (auto eq = w.find('='); eq != std::string::npos) return {w.substr(0, eq), w.substr(eq + 1)};
  }
  return {w, std::nullopt};
}


Result<std::string> read_all_stdin() {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(std::strerror(errno)).context("reading stdin"));
    }
    if (n == 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  if (!tarn_proto::utf8::is_valid(s)) return fail(Error("stream did not contain valid UTF-8").context("reading stdin"));
  return s;
}

void write_stdout(std::string_view s) {
  // A reader that went away ends the process by SIGPIPE, silently.
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(1, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void write_stderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void take_flags(std::vector<std::string>& words, cli::Target& target, std::span<const Flag> flags) {
  std::vector<std::string> in = std::move(words);
  std::vector<std::string> kept;
  kept.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::string& w = in[i];
    if (w == kMarker) {
      for (std::size_t j = i + 1; j < in.size(); ++j)
        if (in[j] != kMarker) kept.push_back(std::move(in[j]));
      break;
    }
    Split s = split_word(w);
    if (s.name == "--surface" || s.name == "--panel" || s.name == "--workspace") {
      std::optional<std::string> value = s.inline_value;
      // A name with nothing after it is text. Otherwise the next word is the
      // target whatever it is, the marker included: "--surface -- x" then
      // names no terminal and types nothing, where dropping the target would
      // type into whichever terminal is focused.
      if (!value && i + 1 >= in.size()) {
        kept.push_back(std::move(w));
        continue;
      }
      if (!value) value = std::move(in[++i]);
      (s.name == "--workspace" ? target.workspace : target.surface) = std::move(value);
      continue;
    }
    bool taken = false;
    if (!s.inline_value) {
      for (const Flag& f : flags) {
        if (w == f.word) {
          *f.value = true;
          taken = true;
          break;
        }
      }
    }
    if (!taken) kept.push_back(std::move(w));
  }
  words = std::move(kept);
}

Result<void> print_with(const Io& io, const Printer& printer, const Json& result, bool json) {
  std::string out;
  printer(result, json, out);
  io.write_out(out);
  return {};
}

Result<void> request(Result<Translation> t, bool json, const Io& io) {
  if (!t) return fail(std::move(t.error()));
  if (!json && t->text_only.is_object()) t->params = with(std::move(t->params), std::move(t->text_only));
  auto result = io.call(t->method, std::move(t->params));
  if (!result) return fail(std::move(result.error()));
  // A read that gave up waiting for the page to finish loading answered
  // from the page as it was; the answer itself may look complete.
  if (io.write_err && result->is_object() && result->contains("still_loading") && (*result)["still_loading"] == true)
    io.write_err("tarn: the page was still loading; this is what it showed so far\n");
  // The address printed is the one asked for; what the page shows instead
  // is said beside it, so the printed line stays the same for a caller.
  if (io.write_err && result->is_object()) {
    if (auto e = result->find("load_error"); e != result->end() && e->is_string())
      io.write_err("tarn: the page did not load (" + e->get<std::string>() + "); it shows the browser's error page\n");
    if (auto s = result->find("http_status"); s != result->end() && s->is_number_integer())
      io.write_err("tarn: the page answered with HTTP status " + std::to_string(s->get<std::int64_t>()) + "\n");
  }
  return print_with(io, t->printer, *result, json);
}

Result<void> print_result(const Io& io, const Json& result, bool json) {
  std::string out;
  if (json) {
    print_json(result, out);
  } else {
    out = "OK\n";
  }
  io.write_out(out);
  return {};
}

Result<void> run(cli::Cmd cmd, bool json, const Io& io) {
  if (const auto& run = registry().cmd.run[cmd.index()]) return run(cmd, json, io);
  return request(build(std::move(cmd)), json, io);
}

Result<void> run(const std::string& socket, cli::Cmd cmd, bool json) {
  if (auto* w = std::get_if<cli::cmd::WaitFor>(&cmd)) return wait::run(socket, std::move(*w));
  // ping is how scripts ask whether the daemon is alive: a daemon that
  // takes the connection but never answers (stopped, or stuck) is an answer
  // too, not a reason to wait forever.
  const bool bounded = std::holds_alternative<cli::cmd::Ping>(cmd);
  // A change the daemon made but could not save: the command's output is
  // as always, and its status says the change is not safe.
  std::optional<std::string> unsaved;
  Io io{
      [&socket, bounded, &unsaved](std::string_view method, Json params) -> Result<Json> {
        Result<Json> result;
        if (!bounded) {
          result = call(socket, method, std::move(params));
        } else {
          auto outcome = call_within(socket, method, std::move(params), kPingLimit);
          if (!outcome)
            return fail("no answer from the daemon at " + socket + " within " +
                        std::to_string(kPingLimit.count() / 1000) + " s");
          result = std::move(*outcome);
        }
        if (result)
          if (auto why = not_saved(*result)) unsaved = std::move(why);
        return result;
      },
      read_all_stdin,
      write_stdout,
      write_stderr,
  };
  auto outcome = run(std::move(cmd), json, io);
  if (outcome && unsaved)
    return fail("done, but not saved: " + *unsaved +
                "; the daemon keeps trying, and the change is lost if it stops before a save works");
  return outcome;
}

}  // namespace tarn::commands

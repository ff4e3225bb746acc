// Runs one client command: translate, send, print; and the commands that
// need more than that (several requests, standard input, their own checks).

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tarn/client/client.hpp"
#include "tarn/commands/commands.hpp"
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

Result<void> print_with(const Io& io, const Printer& printer, const Json& result, bool json) {
  std::string out;
  printer(result, json, out);
  io.write_out(out);
  return {};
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

Result<void> general(cli::Cmd cmd, bool json, const Io& io) {
  auto t = build(std::move(cmd));
  if (!t) return fail(std::move(t.error()));
  auto result = io.call(t->method, std::move(t->params));
  if (!result) return fail(std::move(result.error()));
  return print_with(io, t->printer, *result, json);
}

Result<void> paste(cli::cmd::Paste& c, bool json, const Io& io) {
  std::string text;
  if (c.text.empty() || (c.text.size() == 1 && c.text[0] == "-")) {
    auto in = io.read_stdin();
    if (!in) return fail(std::move(in.error()));
    text = std::move(*in);
  } else {
    for (std::size_t i = 0; i < c.text.size(); ++i) {
      if (i > 0) text += ' ';
      text += c.text[i];
    }
  }
  if (text.empty()) return fail("paste: nothing to paste");
  auto sent = io.call("term.send", with(target(c.target), Json{{"text", text}}));
  if (!sent) return fail(std::move(sent.error()));
  if (c.submit) {
    Json surface = (sent->is_object() && sent->contains("surface") && (*sent)["surface"].is_string())
                       ? (*sent)["surface"]
                       : (c.target.surface ? Json(*c.target.surface) : Json());
    Json params{{"surface", std::move(surface)},
                {"workspace", c.target.workspace ? Json(*c.target.workspace) : Json()},
                {"key", "enter"}};
    auto key = io.call("term.send_key", std::move(params));
    if (!key) return fail(std::move(key.error()));
  }
  return print_result(io, *sent, json);
}

Result<void> new_workspace(cli::cmd::NewWorkspace& c, bool json, const Io& io) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  auto made = io.call("workspace.new",
                      Json{{"name", opt(c.name)}, {"cwd", opt(c.cwd)}, {"command", opt(c.command)}, {"folder", opt(c.folder)}});
  if (!made) return fail(std::move(made.error()));
  if (c.focus.value_or(false) && made->is_object() && made->contains("workspace") && (*made)["workspace"].is_string()) {
    auto selected = io.call("workspace.select", Json{{"workspace", (*made)["workspace"]}});
    if (!selected) return fail(std::move(selected.error()));
  }
  std::string out;
  print_json_or(*made, json, out);
  io.write_out(out);
  return {};
}

// A zero "count" in the reply means the id named no notification.
Result<void> check_found(const Json& result, const std::optional<std::string>& id) {
  if (id && result.is_object() && result.contains("count")) {
    const Json& n = result["count"];
    if (n.is_number_unsigned() && n.get<std::uint64_t>() == 0) return fail("notification " + *id + " not found");
  }
  return {};
}

Result<void> notify_clear(cli::cmd::Notify& c, bool json, const Io& io) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  auto result = io.call("notify.clear", compact(Json{{"workspace", opt(c.workspace)}, {"surface", opt(c.surface)}}));
  if (!result) return fail(std::move(result.error()));
  return print_result(io, *result, json);
}

Result<void> dismiss(cli::cmd::DismissNotification& c, bool json, const Io& io) {
  const auto& id = c.id ? c.id : c.target;
  if (id.has_value() == c.all_read) return fail("dismiss-notification requires exactly one of --id or --all-read");
  Json params = c.all_read ? Json{{"all_read", true}} : Json{{"id", *id}};
  auto result = io.call("notify.clear", std::move(params));
  if (!result) return fail(std::move(result.error()));
  if (auto found = check_found(*result, id); !found) return found;
  return print_result(io, *result, json);
}

Result<void> mark_read(cli::cmd::MarkNotificationRead& c, bool json, const Io& io) {
  const auto& id = c.id ? c.id : c.target;
  const int selectors = int(c.workspace.has_value()) + int(id.has_value()) + int(c.all);
  if (selectors != 1) return fail("mark-notification-read requires exactly one selector: --id, --workspace, or --all");
  if (c.surface && !c.workspace) return fail("--surface requires --workspace");
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  auto result = io.call("notify.mark_read", compact(Json{{"id", opt(id)},
                                                         {"workspace", opt(c.workspace)},
                                                         {"surface", opt(c.surface)},
                                                         {"all", c.all ? Json(true) : Json()}}));
  if (!result) return fail(std::move(result.error()));
  if (auto found = check_found(*result, id); !found) return found;
  return print_result(io, *result, json);
}

Result<void> browser_goto(cli::browser::Open& c, bool json, const Io& io) {
  std::string url;
  for (std::size_t i = 0; i < c.url.size(); ++i) {
    if (i > 0) url += ' ';
    url += c.url[i];
  }
  if (url.empty()) return fail("browser <surface> open requires a URL");
  auto result = io.call("browser.goto", Json{{"surface", *c.target.surface}, {"url", url}});
  if (!result) return fail(std::move(result.error()));
  return print_result(io, *result, json);
}

// The workspace that `tree --workspace` names, found the way the daemon
// finds every workspace target: its id, its number, else its exact title.
Result<std::string> filtered_workspace(const Json& tree, const std::string& name) {
  std::vector<std::pair<std::string, std::string>> known;  // id, title
  if (tree.is_object() && tree.contains("workspaces") && tree["workspaces"].is_array()) {
    for (const Json& w : tree["workspaces"]) {
      if (!w.is_object() || !w.contains("id") || !w["id"].is_string()) continue;
      const Json& title = w.contains("title") ? w["title"] : Json();
      known.emplace_back(w["id"].get<std::string>(), title.is_string() ? title.get<std::string>() : std::string());
    }
  }
  const auto has_id = [&](const std::string& id) {
    return std::ranges::any_of(known, [&](const auto& k) { return k.first == id; });
  };
  if (has_id(name)) return name;
  const bool digits = !name.empty() && std::ranges::all_of(name, [](char ch) { return ch >= '0' && ch <= '9'; });
  if (digits && has_id("workspace:" + name)) return "workspace:" + name;
  std::vector<std::string> titled;
  for (const auto& [id, title] : known)
    if (title == name) titled.push_back(id);
  if (titled.empty()) return fail("workspace " + name + " not found");
  if (titled.size() > 1) {
    return fail(std::to_string(titled.size()) + " workspaces are named " + tarn_proto::json::quote_debug(name) +
                "; use a ref like " + titled.front());
  }
  return titled.front();
}

Result<void> tree(cli::cmd::Tree& c, bool json, const Io& io) {
  auto result = io.call("system.tree", Json::object());
  if (!result) return fail(std::move(result.error()));
  auto id = filtered_workspace(*result, *c.workspace);
  if (!id) return fail(std::move(id.error()));
  return print_with(io, print_tree(std::move(*id)), *result, json);
}

Result<void> rpc(cli::cmd::Rpc& c, const Io& io) {
  Json params = Json::object();
  if (c.params) {
    auto parsed = tarn_proto::json::parse_value(*c.params);
    if (!parsed) return fail(std::move(parsed.error()).context("params must be a JSON object"));
    if (!parsed->is_object()) return fail(R"(params must be a JSON object, like '{"surface": "surface:1"}')");
    params = std::move(*parsed);
  }
  auto result = io.call(c.method, std::move(params));
  if (!result) return fail(std::move(result.error()));
  std::string out;
  print_json(*result, out);
  io.write_out(out);
  return {};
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

Result<void> run(cli::Cmd cmd, bool json, const Io& io) {
  if (auto* c = std::get_if<cli::cmd::Send>(&cmd)) {
    const Flag flags[] = {{"--enter", &c->enter}, {"--paste", &c->paste}, {"--force", &c->force}};
    take_flags(c->text, c->target, flags);
    return general(std::move(cmd), json, io);
  }
  if (auto* c = std::get_if<cli::cmd::Paste>(&cmd)) {
    const Flag flags[] = {{"--submit", &c->submit}, {"--force", &c->force}};
    take_flags(c->text, c->target, flags);
    return paste(*c, json, io);
  }
  if (auto* c = std::get_if<cli::cmd::NewWorkspace>(&cmd)) return new_workspace(*c, json, io);
  if (auto* c = std::get_if<cli::cmd::Notify>(&cmd); c && c->clear) return notify_clear(*c, json, io);
  if (auto* c = std::get_if<cli::cmd::DismissNotification>(&cmd)) return dismiss(*c, json, io);
  if (auto* c = std::get_if<cli::cmd::MarkNotificationRead>(&cmd)) return mark_read(*c, json, io);
  if (auto* c = std::get_if<cli::cmd::Rpc>(&cmd)) return rpc(*c, io);
  if (auto* c = std::get_if<cli::cmd::Tree>(&cmd); c && c->workspace) return tree(*c, json, io);
  if (auto* b = std::get_if<cli::cmd::Browser>(&cmd)) {
    if (auto* open = std::get_if<cli::browser::Open>(&b->browser); open && open->target.surface) {
      return browser_goto(*open, json, io);
    }
  }
  return general(std::move(cmd), json, io);
}

Result<void> run(const std::string& socket, cli::Cmd cmd, bool json) {
  if (auto* w = std::get_if<cli::cmd::WaitFor>(&cmd)) return wait::run(socket, std::move(*w));
  // ping is how scripts ask whether the daemon is alive: a daemon that
  // takes the connection but never answers (stopped, or stuck) is an answer
  // too, not a reason to wait forever.
  const bool bounded = std::holds_alternative<cli::cmd::Ping>(cmd);
  Io io{
      [&socket, bounded](std::string_view method, Json params) -> Result<Json> {
        if (!bounded) return call(socket, method, std::move(params));
        auto outcome = call_within(socket, method, std::move(params), kPingLimit);
        if (!outcome) {
          return fail("no answer from the daemon at " + socket + " within " +
                      std::to_string(kPingLimit.count() / 1000) + " s");
        }
        return std::move(*outcome);
      },
      read_all_stdin,
      write_stdout,
  };
  return run(std::move(cmd), json, io);
}

}  // namespace tarn::commands

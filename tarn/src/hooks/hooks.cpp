#include "tarn/hooks/hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "tarn/client/client.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_proto/rpc.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn {

using nlohmann::json;
using cli::ClaudeHookCmd;

namespace {

constexpr std::size_t kPromptChars = 120;
constexpr std::size_t kSummaryChars = 160;
// The agent waits for its hook, so no request of a hook may wait on the
// daemon for long, whatever the daemon does (stopped, stuck, swamped).
constexpr std::chrono::milliseconds kRequestLimit{2000};
// Far longer than an assistant's message; longer transcript lines (large
// tool results) are passed over unread.
constexpr std::size_t kMaxTranscriptLine = std::size_t{16} << 20;

// A member of the hook document, or nullptr when the document is not an
// object or has no such member.
const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

using tarn_core::text::env_text;

// Everything on standard input; a read failure keeps what came before it.
std::string read_stdin() {
  std::string text;
  std::array<char, 8192> buf;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n > 0) {
      text.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

// The candidate of one transcript line, if it has one: its last non-blank
// text block when the line is an assistant message.
std::optional<std::string> line_candidate(std::string_view line) {
  const json v = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  const std::string* type = string_member(v, "type");
  if (!type || *type != "assistant") return std::nullopt;
  const json* message = member(v, "message");
  const json* content = message ? member(*message, "content") : nullptr;
  if (!content || !content->is_array()) return std::nullopt;
  std::optional<std::string> found;
  for (const json& block : *content) {
    const std::string* block_type = string_member(block, "type");
    const std::string* text = string_member(block, "text");
    if (block_type && *block_type == "text" && text && !tarn_proto::utf8::trim(*text).empty())
      found = truncate(*text, kSummaryChars);
  }
  return found;
}

// Checks UTF-8 that arrives in pieces, where a character may be split
// between one piece and the next.
class Utf8Check {
 public:
  void feed(std::string_view piece) {
    if (!ok_) return;
    std::string joined;
    if (!held_.empty()) {
      joined = held_;
      joined.append(piece);
      piece = joined;
    }
    const std::string_view rest = piece.substr(tarn_proto::utf8::valid_prefix(piece));
    // A broken sequence that runs to the end of the piece may only be cut
    // off; the next piece tells.
    const bool cut_off = rest.size() < 4 && (rest.empty() || tarn_proto::utf8::decode(rest, 0).length == rest.size());
    ok_ = cut_off;
    held_ = cut_off ? std::string(rest) : std::string();
  }
  bool complete() const { return ok_ && held_.empty(); }

 private:
  bool ok_ = true;
  std::string held_;
};

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One request whose outcome, whatever it is, the hook drops.
void post(const std::string& socket, std::string_view method, json params) {
  (void)tarn::call_within(socket, method, std::move(params), kRequestLimit);
}

}  // namespace

std::string truncate(std::string_view text, std::size_t limit) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n') c = ' ';
  std::size_t chars = 0;
  for (std::size_t i = 0; i < out.size();) {
    if (chars == limit) {
      out.resize(i);
      out += "\u2026";
      return out;
    }
    i += tarn_proto::utf8::decode(out, i).length;
    ++chars;
  }
  return out;
}

json parse_hook_input(std::string_view text) {
  if (!tarn_proto::utf8::is_valid(text)) return json::object();
  json v = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return json::object();
  return v;
}

std::optional<std::string> summarize_transcript(const json& input) {
  const std::string* path = string_member(input, "transcript_path");
  if (!path) return std::nullopt;
  // Claude Code names the file, but anything could stand at that path: only a
  // regular file is read, and opening it never waits (a FIFO would).
  Fd file{::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  // Line by line, so a long transcript is never held whole; a line too long
  // to be worth parsing is passed over rather than collected.
  std::optional<std::string> summary;
  std::string line;
  bool skipping = false;
  Utf8Check check;
  const auto end_line = [&](bool line_feed) {
    if (!skipping) {
      std::string_view l = line;
      if (line_feed && l.ends_with('\r')) l.remove_suffix(1);
      if (auto c = line_candidate(l)) summary = std::move(c);
    }
    line.clear();
    skipping = false;
  };
  const auto add = [&](std::string_view piece) {
    if (skipping) return;
    line.append(piece);
    if (line.size() > kMaxTranscriptLine) {
      skipping = true;
      std::string().swap(line);
    }
  };
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(file.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    check.feed(chunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      add(chunk.substr(start, nl - start));
      end_line(true);
    }
    add(chunk.substr(start));
  }
  // A last line without a line feed counts too, carriage return and all.
  if (!line.empty()) end_line(false);
  // The transcript counts only as a whole UTF-8 text.
  if (!check.complete()) return std::nullopt;
  return summary;
}

std::string claude_settings_snippet() {
  struct Hook {
    const char* event;
    const char* word;
    const char* matcher;
  };
  static constexpr Hook kHooks[] = {
      {"SessionStart", "session-start", "startup|resume|clear|compact|fork"},
      {"UserPromptSubmit", "prompt-submit", nullptr},
      {"Stop", "stop", nullptr},
      {"Notification", "notification", nullptr},
  };
  json events = json::object();
  for (const Hook& h : kHooks) {
    json command = {{"command", std::string("tarn hooks claude ") + h.word}, {"type", "command"}};
    json group = {{"hooks", json::array({std::move(command)})}};
    if (h.matcher) group["matcher"] = h.matcher;
    events[h.event] = json::array({std::move(group)});
  }
  // nlohmann's objects keep their keys in ascending byte order, which is the
  // order the fragment is written in.
  return json{{"hooks", std::move(events)}}.dump(2);
}

// Each request is awaited before the next, and its outcome dropped: the
// second request of an event goes out whatever became of the first.
void run_hook(const std::string& socket, ClaudeHookCmd event, const json& input) {
  const bool workspace = env_text("TARN_WORKSPACE_ID").has_value();
  const std::optional<std::string> surface = env_text("TARN_SURFACE_ID");
  switch (event) {
    case ClaudeHookCmd::SessionStart: {
      const json* agent_id = member(input, "agent_id");
      const std::string* session_id = string_member(input, "session_id");
      // A subagent's session is its parent's business, not this terminal's.
      if ((!agent_id || agent_id->is_null()) && session_id && !session_id->empty() && surface) {
        const json* cwd = member(input, "cwd");
        const json* source = member(input, "source");
        tarn::call_quick(socket, "agent.session",
                         {{"surface", *surface},
                          {"agent", "claude"},
                          {"id", *session_id},
                          {"cwd", cwd ? *cwd : json()},
                          {"source", source ? *source : json()}});
      }
      if (workspace) {
        json params = {{"state", "idle"}};
        if (const std::string* cwd = string_member(input, "cwd")) params["summary"] = "session started in " + *cwd;
        post(socket, "agent.state", std::move(params));
      }
      break;
    }
    case ClaudeHookCmd::PromptSubmit:
      if (workspace) {
        json params = {{"state", "running"}};
        if (const std::string* prompt = string_member(input, "prompt"))
          params["summary"] = truncate(*prompt, kPromptChars);
        post(socket, "agent.state", std::move(params));
      }
      break;
    case ClaudeHookCmd::Stop:
      if (workspace) {
        json params = {{"state", "idle"}};
        if (auto summary = summarize_transcript(input)) params["summary"] = std::move(*summary);
        post(socket, "agent.state", std::move(params));
      }
      break;
    case ClaudeHookCmd::Notification: {
      const std::string* message = string_member(input, "message");
      post(socket, "notify.create",
           {{"title", "Claude Code"},
            {"body", message ? *message : std::string("Claude needs input")},
            {"surface", surface ? json(*surface) : json()}});
      if (workspace) post(socket, "agent.state", {{"state", "needs_input"}});
      break;
    }
    case ClaudeHookCmd::PrintConfig:
      break;
  }
}

tarn_proto::Result<void> hooks(cli::HooksCmd cmd, const std::string& socket) {
  const ClaudeHookCmd event = std::get<cli::hooks::Claude>(cmd).event;
  if (event == ClaudeHookCmd::PrintConfig) {
    const std::string text = claude_settings_snippet() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return {};
  }
  try {
    run_hook(socket, event, parse_hook_input(read_stdin()));
  } catch (const std::exception&) {
    // Nothing a hook meets may fail its agent.
  }
  return {};
}

}  // namespace tarn

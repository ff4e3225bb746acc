#include "tarn_core/probe/probe.hpp"

#include "probe/internal.hpp"
#include "tarn_core/process/process.hpp"
#include "tarn_proto/utf8.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace tarn_core::probe {

namespace detail {


std::optional<std::string> find_program(std::string_view program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) return std::string(program);
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/bin:/usr/bin";
  for (;;) {
    auto colon = path.find(':');
    auto dir = path.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string candidate(dir);
      candidate.push_back('/');
      candidate.append(program);
      // As execvp does, a directory of that name is passed over.
      std::error_code ec;
      if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

}  // namespace detail

using detail::for_each_line;
using detail::split_fields;

// ---------------------------------------------------------------- runner

async::Task<std::optional<std::string>> run(std::string program, std::vector<std::string> args,
                                            std::optional<std::filesystem::path> cwd,
                                            std::chrono::milliseconds limit) {
  auto path = detail::find_program(program);
  if (!path) co_return std::nullopt;
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(std::move(*path));
  for (auto& a : args) argv.push_back(std::move(a));
  // A group of its own, so that an overrun kills whatever the program
  // started as well (gh and git run helpers of their own).
  process::Options opts{.in = process::Stdio::null,
                        .out = process::Stdio::pipe,
                        .err = process::Stdio::null,
                        .own_group = true,
                        .cwd = std::move(cwd)};
  auto r = co_await process::run(std::move(argv), std::move(opts), limit);
  if (!r || !r->status.success()) co_return std::nullopt;
  co_return tarn_proto::utf8::repair(r->out);
}

// ---------------------------------------------------------------- readers

namespace {
template <class U>
std::optional<U> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  U value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign of its own, so "-" and a second "+" fail here.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }

std::optional<Port> port_of(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon != std::string_view::npos) address.remove_prefix(colon + 1);
  return parse_unsigned<Port>(address);
}

namespace {
// Walks ps output ("pid ppid [name...]"): f(pid, ppid, fields) for every row
// whose first two fields are valid process ids.
template <class F>
void for_each_ps_row(std::string_view text, F&& f) {
  for_each_line(text, [&](std::string_view line) {
    auto fields = split_fields(line);
    if (fields.size() < 2) return;
    auto pid = parse_u32(fields[0]);
    auto ppid = parse_u32(fields[1]);
    if (!pid || !ppid) return;
    f(*pid, *ppid, fields);
  });
}

// The fields from `first` on, one blank apart: a command name with blanks.
std::string join_from(const std::vector<std::string_view>& fields, std::size_t first) {
  std::string out;
  for (std::size_t k = first; k < fields.size(); ++k) {
    if (k > first) out.push_back(' ');
    out.append(fields[k]);
  }
  return out;
}
}  // namespace

ProcessTable parse_ps(std::string_view text) {
  ProcessTable table;
  for_each_ps_row(text, [&](Pid pid, Pid ppid, const auto&) { table[ppid].push_back(pid); });
  return table;
}

ProcessList parse_ps_names(std::string_view text) {
  ProcessList list;
  for_each_ps_row(text, [&](Pid pid, Pid ppid, const auto& fields) {
    list.table[ppid].push_back(pid);
    list.names[pid] = join_from(fields, 2);
  });
  return list;
}

std::optional<std::string> other_foreground_process(std::string_view ps_text, Pid pid) {
  struct Row {
    Pid pid;
    Pid group;
    std::string name;
  };
  std::vector<Row> rows;
  std::optional<Pid> foreground;
  for_each_ps_row(ps_text, [&](Pid p, Pid group, const auto& fields) {
    if (fields.size() < 4) return;
    // A process without a terminal shows a foreground group of -1 or 0.
    if (p == pid) foreground = parse_u32(fields[2]);
    rows.push_back({p, group, join_from(fields, 3)});
  });
  if (!foreground || *foreground == 0) return std::nullopt;
  for (const Row& r : rows) {
    if (r.group != *foreground || r.pid == *foreground) continue;
    std::string_view name = r.name;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos && slash + 1 < name.size())
      name.remove_prefix(slash + 1);
    return std::string(name);
  }
  return std::nullopt;
}

namespace {
// Walks lsof's field output (-F pn): f(pid, name) for every "n" line that
// follows a "p" line holding a valid process id.
template <class F>
void for_each_lsof_name(std::string_view text, F&& f) {
  std::optional<Pid> current;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty()) return;
    if (line[0] == 'p') {
      current = parse_u32(line.substr(1));
    } else if (line[0] == 'n' && current) {
      f(*current, line.substr(1));
    }
  });
}
}  // namespace

ListeningList parse_lsof(std::string_view text) {
  ListeningList out;
  for_each_lsof_name(text, [&](Pid pid, std::string_view name) {
    if (auto port = port_of(name)) out.emplace_back(pid, *port);
  });
  return out;
}

OpenFiles parse_open_files(std::string_view text) {
  OpenFiles out;
  for_each_lsof_name(text, [&](Pid pid, std::string_view name) { out.emplace_back(pid, std::string(name)); });
  return out;
}

std::unordered_set<Pid> descendants(const ProcessTable& table, std::span<const Pid> roots) {
  std::unordered_set<Pid> seen;
  std::vector<Pid> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    Pid pid = stack.back();
    stack.pop_back();
    if (!seen.insert(pid).second) continue;
    if (auto it = table.find(pid); it != table.end())
      stack.insert(stack.end(), it->second.begin(), it->second.end());
  }
  return seen;
}

std::optional<tarn_proto::PullRequest> parse_gh_pr(std::string_view text) {
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto number = j.find("number");
  // Non-negative integers only (negative ones are stored signed, 12.0 as a
  // float). Numbers past 32 bits are refused rather than cut down to
  // another pull request's number.
  if (number == j.end() || !number->is_number_unsigned()) return std::nullopt;
  auto n = number->get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  auto draft = j.find("isDraft");
  bool is_draft = draft != j.end() && draft->is_boolean() && draft->get<bool>();
  auto state = j.find("state");
  if (state == j.end() || !state->is_string()) return std::nullopt;
  const auto& s = state->get_ref<const std::string&>();
  tarn_proto::PullRequest pr;
  pr.number = static_cast<std::uint32_t>(n);
  if (s == "MERGED")
    pr.state = "merged";
  else if (s == "OPEN")
    pr.state = is_draft ? "draft" : "open";
  else
    pr.state = "closed";
  auto url = j.find("url");
  if (url != j.end() && url->is_string()) pr.url = url->get<std::string>();
  return pr;
}

std::optional<std::string> codex_session_id(std::string_view path) {
  static constexpr std::string_view kPrefix = "rollout-", kSuffix = ".jsonl";
  static constexpr std::size_t kUuid = 36;
  if (path.find("/.codex/sessions/") == std::string_view::npos) return std::nullopt;
  auto name = path.substr(path.rfind('/') + 1);
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) ||
      name.size() < kPrefix.size() + kUuid + kSuffix.size())
    return std::nullopt;
  auto uuid = name.substr(name.size() - kSuffix.size() - kUuid, kUuid);
  for (std::size_t k = 0; k < kUuid; ++k) {
    char c = uuid[k];
    bool dash_here = k == 8 || k == 13 || k == 18 || k == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash_here ? c != '-' : !hex) return std::nullopt;
  }
  return std::string(uuid);
}

bool is_codex_command(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name.starts_with("codex");
}

}  // namespace tarn_core::probe

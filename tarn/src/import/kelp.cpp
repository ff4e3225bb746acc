// kelp's own command line: its session export and what it reports of a
// workspace's Claude.

#include "tarn/import/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tarn_core/text/text.hpp"
#include "tarn_proto/json.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn::import {

using tarn_proto::Error;
using tarn_proto::Result;
using Json = nlohmann::json;

namespace {

using tarn_proto::os_error;

constexpr const char* kBundledKelp = "/Applications/kelp.app/Contents/Resources/bin/kelp";

// stat follows links, so a link whose target is gone counts as absent, as does a path this user
// may not look up.
bool entry_exists(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0;
}

// A session export describes windows, tabs and a few settings, far below
// this. A file past it (or a device that never ends) is not one, and is not
// read into memory whole.
constexpr std::size_t kMaxExport = std::size_t{64} << 20;

// Returns the whole content or an error, never a part: text read before a failure is dropped. An
// empty file gives an empty string, which is left to the caller to judge.
Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tarn_proto::fail(os_error(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may set errno itself, so the read's error is kept first.
      const int e = errno;
      ::close(fd);
      return tarn_proto::fail(os_error(e));
    }
    if (n == 0) break;
    // Checked before the append, so text never grows past the limit: exactly 64 MiB still passes,
    // one byte more is refused.
    if (text.size() + static_cast<std::size_t>(n) > kMaxExport) {
      ::close(fd);
      return tarn_proto::fail("larger than " + std::to_string(kMaxExport >> 20) + " MiB; not a kelp session export");
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A directory only this user can enter, named unpredictably, so nobody
// can plant the export file or a link in its place.
Result<std::filesystem::path> make_work_dir() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // mkdtemp writes over the six X's in place and needs them at the end, hence a string of our own
  // that is then returned as the path.
  std::string tmpl = (tmp / ("tarn-kelp-import-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return tarn_proto::fail(os_error(errno));
  return std::filesystem::path(tmpl);
}

}  // namespace

// A variable that is unset or names a missing path falls through to the next choice. The bare name
// at the end is looked up in PATH when run_program spawns it.
std::string kelp_program() {
  if (const char* p = std::getenv("KELP_BUNDLED_CLI_PATH"); p && entry_exists(p)) return p;
  if (entry_exists(kBundledKelp)) return kBundledKelp;
  return "kelp";
}

// The arguments go to the program as they are, with no shell between, so titles and paths need no
// quoting; the joined form serves only the error message.
Result<std::string> kelp(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> argv{kelp_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_program(argv, {"KELP_QUIET=1"}, limit);
  if (!r) return tarn_proto::fail(std::move(r.error()).context("running kelp (is kelp installed?)"));
  if (r->stopped || r->status != 0) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    return tarn_proto::fail("kelp " + joined + ": " + failure_text(*r));
  }
  return tarn_proto::utf8::repair(r->out);
}

Result<Json> read_export(const std::optional<std::string>& from) {
  std::string text;
  if (from) {
    auto r = read_file(*from);
    if (!r) return tarn_proto::fail(std::move(r.error()).context("reading " + *from));
    text = std::move(*r);
  } else {
    auto dir = make_work_dir();
    if (!dir) return tarn_proto::fail(std::move(dir.error()));
    const std::string file = (*dir / "session.json").string();
    auto exported = kelp({"restore-session", "--export", file, "--force"});
    // A failed export is carried in r instead of returned here, so that both outcomes pass through
    // the removal below.
    Result<std::string> r = exported ? read_file(file) : Result<std::string>(std::unexpected(exported.error()));
    std::error_code ec;
    // The file is in memory by now; a failed removal lands in ec and does not spoil the import.
    std::filesystem::remove_all(*dir, ec);
    if (!r) return tarn_proto::fail(std::move(r.error()));
    text = std::move(*r);
  }
  auto parsed = tarn_proto::json::parse_value(text);
  if (!parsed) return tarn_proto::fail(std::move(parsed.error()).context("reading the kelp export"));
  return std::move(*parsed);
}

// False means no line said so, which includes a query that failed.
bool agent_running(const std::string& kelp_workspace) {
  auto out = kelp({"sidebar-state", "--workspace", kelp_workspace});
  if (!out) return false;
  std::string_view rest(*out);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline: find then gives npos, substr has taken all that was left,
    // and an empty rest ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = tarn_proto::utf8::trim(line);
    if (!line.starts_with("claude_code=")) continue;
    std::string lower(line);
    // tolower is undefined for negative values, which a plain char holds for non-ASCII bytes;
    // hence the cast.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("running") != std::string::npos) return true;
  }
  return false;
}

}  // namespace tarn::import

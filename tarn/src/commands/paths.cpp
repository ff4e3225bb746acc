// Directories named on the command line, made absolute where the command
// runs: the daemon runs in a directory of its own, where a relative name
// would mean something else.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "commands/family.hpp"

namespace tarn::commands {

namespace {

// The names of a path, without empty ones (repeated and trailing slashes).
std::vector<std::string_view> names_of(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty()) out.push_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string join_lexically(std::string_view base, std::string_view path) {
  std::vector<std::string_view> names = names_of(base);
  for (std::string_view name : names_of(path)) {
    if (name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  std::string out;
  for (std::string_view name : names) {
    out += '/';
    out += name;
  }
  return out.empty() ? "/" : out;
}

Result<std::string> working_directory(const char* pwd) {
  // The shell's own name for it, when $PWD is one (what `pwd -L` prints).
  if (pwd != nullptr && pwd[0] == '/') {
    bool plain = true;
    for (std::string_view name : names_of(pwd)) plain = plain && name != "." && name != "..";
    struct stat named{}, here{};
    if (plain && ::stat(pwd, &named) == 0 && ::stat(".", &here) == 0 && same_file(named, here)) return std::string(pwd);
  }
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return fail(tarn_proto::os_error(errno));
    buf.resize(buf.size() * 2);
  }
}

Result<std::optional<std::string>> caller_directory(std::optional<std::string> path) {
  if (!path || path->empty() || path->front() == '/') return path;
  auto here = working_directory(std::getenv("PWD"));
  if (!here) {
    return fail(std::move(here.error())
                    .context("--cwd `" + visible(*path) + "` names a directory from the current one, which cannot be "
                             "read; give it from the root"));
  }
  return join_lexically(*here, *path);
}

}  // namespace tarn::commands

// The stand-in ssh; described in tarn_test/stand_in_import.hpp.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* d = std::getenv("TARN_STAND_IN_SSH_DIR");
  if (!d) {
    std::fprintf(stderr, "stand-in ssh: TARN_STAND_IN_SSH_DIR is not set\n");
    return 255;
  }
  const fs::path dir(d);
  // Logged ahead of the checks below, so a rejected call is on record too.
  std::ofstream(dir / "calls", std::ios::app) << nlohmann::json(args).dump() << "\n";
  const std::vector<std::string> options{"-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "--"};
  // Exactly seven arguments: the five options, host and command. The size is compared first, which
  // keeps std::equal from reading past the end of args.
  if (args.size() != options.size() + 2 || !std::equal(options.begin(), options.end(), args.begin())) {
    std::fprintf(stderr, "stand-in ssh: unexpected arguments\n");
    return 255;
  }
  const std::string& host = args[options.size()];
  const std::string& command = args[options.size() + 1];
  const fs::path host_file = dir / "hosts" / host;
  // A slash could lead out of `hosts`; names such as ".." fail because they are not regular files.
  if (host.find('/') != std::string::npos || !fs::is_regular_file(host_file)) {
    std::fprintf(stderr, "ssh: Could not resolve hostname %s: Name or service not known\n", host.c_str());
    return 255;
  }
  std::ifstream in(host_file);
  for (std::string line; std::getline(in, line);) {
    // Split at the first equals sign: A=b=c sets A to "b=c", replacing an inherited value.
    const auto eq = line.find('=');
    if (eq != std::string::npos) ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }
  ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
  // Reached only if execl failed; otherwise the shell has replaced this process and its exit
  // status is the result.
  std::perror("stand-in ssh: /bin/sh");
  return 255;
}

#include <cstdio>
#include <cstring>

#include "tarn/version.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("tarn %s\n", tarn::kVersion);
    return 0;
  }
  std::fprintf(stderr, "tarn: not yet implemented\n");
  return 2;
}

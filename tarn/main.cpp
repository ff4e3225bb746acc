#include <cstdio>

#include "tarn/cli.hpp"

int main(int argc, char** argv) {
  tarn::cli::Cli cli = tarn::parse_cli(argc, argv);
  (void)cli;
  std::fputs("tarn: not yet implemented\n", stderr);
  return 1;
}

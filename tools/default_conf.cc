// Writes the settings file that `qorzl init` writes to the path given, for the copy installed
// beside the program; the build runs it.
#include <cstdio>
#include <fstream>

#include "host/config.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qorzl_default_conf FILE\n");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << qorzl::host::config_text(qorzl::host::Config{});
  out.close();
  if (!out) {
    std::fprintf(stderr, "qorzl_default_conf: %s: cannot be written\n", argv[1]);
    return 1;
  }
  return 0;
}

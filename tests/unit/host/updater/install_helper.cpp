// Stages and installs a small file over the path given as its one argument, as an update would;
// run by the install tests where the folder is mounted read-only. Prints the failure on standard
// error; exit 3: the file could not be staged, 4: not installed.
#include <cstdio>

#include "src/host/updater/detail/staged_executable.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto staged = pelmora_desktop::host::StagedExecutable::create(argv[1]);
  if (!staged) {
    std::fprintf(stderr, "%s\n", staged.error().c_str());
    return 3;
  }
  if (auto written = (*staged)->write("new version\n"); !written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 4;
  }
  if (auto committed = (*staged)->commit(); !committed) {
    std::fprintf(stderr, "%s\n", committed.error().c_str());
    return 4;
  }
  return 0;
}

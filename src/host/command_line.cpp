/*
 * Splits the kernel's NUL-separated argument block into strings; a file that cannot be opened
 * gives an empty list.
 */
#include "src/host/command_line.h"

#include <fstream>
#include <iterator>

namespace pelmora_desktop::host {

std::vector<std::string> process_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    // Empty arguments are kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b".
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace pelmora_desktop::host

/*
 * Reads this process's arguments and executable from /proc and can start the program anew with the
 * same arguments and the current environment.
 */
#include "src/host/core/command_line.h"

#include <spawn.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

extern char** environ;

namespace pelmora_desktop::host {

std::vector<std::string> process_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Arguments are separated by NUL bytes: "app", NUL, "-x", NUL gives start 0, then 4, then 7,
  // which ends the loop. An empty argument between two NULs is kept as an empty string.
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

const std::filesystem::path& startup_executable() {
  static const std::filesystem::path executable = [] {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
  }();
  return executable;
}

void start_again(const std::filesystem::path& executable) {
  auto args = process_command_line();
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must stay unchanged until the spawn
  // returns.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (executable.empty() ||
      posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::fputs("restart failed: the program could not be started again\n", stderr);
  }
}

}  // namespace pelmora_desktop::host

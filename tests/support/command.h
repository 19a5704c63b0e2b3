#pragma once
// Runs a shell command for a test and returns what it printed on standard output. Test threads.

#include <cstdio>
#include <string>

namespace pelmora_desktop::testing {

inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  return out;
}

}  // namespace pelmora_desktop::testing

#pragma once
// This process's command line as the kernel holds it. Any thread.

#include <string>
#include <vector>

namespace pelmora_desktop::host {

// Every argument, the program path first.
std::vector<std::string> process_command_line();

}  // namespace pelmora_desktop::host

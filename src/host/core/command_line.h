#pragma once
// This process's command line and executable as the kernel holds them. Any thread.

#include <filesystem>
#include <string>
#include <vector>

namespace pelmora_desktop::host {

// Every argument, the program path first.
std::vector<std::string> process_command_line();

// The executable this process was started from, read from /proc/self/exe on the first call and
// kept: an installed update renames a new file over that path, after which the link names the
// old, deleted file. The back end calls it once on the main thread before any other thread
// starts. Empty when the kernel would not say.
const std::filesystem::path& startup_executable();

// Starts this program again with the arguments it was started with, from `executable` (the
// startup_executable()): after an update that path holds the new executable, while
// /proc/self/exe names the old, deleted one. Does not wait; a failure is written to stderr.
void start_again(const std::filesystem::path& executable);

}  // namespace pelmora_desktop::host

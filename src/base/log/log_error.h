#pragma once
// Why the log facility could not start on its file.

#include <string>

namespace pelmora_desktop::log {

struct LogError {
  enum class Code {
    Folder,  // the file's folder could not be made or opened
    File,    // the file itself could not be opened, read or started afresh
  };
  Code code;
  std::string message;
};

}  // namespace pelmora_desktop::log

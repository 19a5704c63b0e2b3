#pragma once
// The system's wording of an errno value ("No such file or directory"), for error texts. Any
// thread: unlike strerror it shares no buffer.

#include <string>
#include <system_error>

namespace pelmora_desktop::base {

inline std::string errno_text(int error) {
  return std::generic_category().message(error);
}

}  // namespace pelmora_desktop::base

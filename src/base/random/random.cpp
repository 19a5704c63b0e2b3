/*
 * Loops over getrandom until the caller's span is full; an empty span makes no system call.
 */
#include "src/base/random/random.h"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include "src/base/failure/failure.h"
#include "src/base/text/errno_text.h"

namespace pelmora_desktop::base {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(std::string("the system random source failed: ") + errno_text(errno));
    }
    // A call may deliver fewer bytes than asked for, so the next one continues after them.
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace pelmora_desktop::base

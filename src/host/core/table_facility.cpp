/*
 * Builds the rejection text, such as: invalid args `rid` for command `install`: expected an update
 * id.
 */
#include "src/host/core/table_facility.h"

namespace pelmora_desktop::host {

void reject_argument(Invocation& invocation, std::string_view key, std::string_view expected) {
  invocation.responder.reject("invalid args `" + std::string(key) + "` for command `" +
                              invocation.command + "`: expected " + std::string(expected));
}

}  // namespace pelmora_desktop::host

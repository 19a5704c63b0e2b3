/*
 * Keeps the marked thread's id in one atomic; until it is set, is_main_thread() is false on every
 * thread.
 */
#include "src/host/gtk/main_thread.h"

#include <atomic>
#include <thread>

namespace pelmora_desktop::host::gtk {
namespace {
std::atomic<std::thread::id> main_thread_id;
}

void mark_main_thread() {
  main_thread_id.store(std::this_thread::get_id());
}

bool is_main_thread() {
  return main_thread_id.load() == std::this_thread::get_id();
}

}  // namespace pelmora_desktop::host::gtk
